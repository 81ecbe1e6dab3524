// The cache of what was made from a large text: found by the same bytes only, bounded, and safe to share.
#include "core/text_keyed_cache.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace morvet {
namespace {

constexpr size_t kBig = TextKeyedCache<int>::kWorthKeepingBytes;

std::string big_text(char fill) { return std::string(kBig, fill); }

// Each case keeps the texts of `kept` in turn (value: its place in the list) in a cache of two, then asks
// for `asked`.
struct CacheCase {
  const char* name;
  std::vector<std::string> kept;
  std::string asked;
  std::optional<int> found;
};

TEST(TextKeyedCache, FindsWhatWasKeptForTheSameBytesOnly) {
  std::string edited = big_text('a');
  edited[kBig / 2] = 'b';
  const std::vector<CacheCase> cases = {
      {"the same text", {big_text('a')}, big_text('a'), 0},
      {"one byte changed in the middle", {big_text('a')}, edited, std::nullopt},
      {"one byte more", {big_text('a')}, big_text('a') + "\n", std::nullopt},
      {"the same text kept again holds its latest", {big_text('a'), big_text('a')}, big_text('a'), 1},
      {"within the bound the first is still there", {big_text('a'), big_text('b')}, big_text('a'), 0},
      {"past the bound the first kept goes",
       {big_text('a'), big_text('b'), big_text('c')},
       big_text('a'),
       std::nullopt},
      {"past the bound the latest is there", {big_text('a'), big_text('b'), big_text('c')}, big_text('c'), 2},
      {"kept again, a text is the latest and outlives the other",
       {big_text('a'), big_text('b'), big_text('a'), big_text('c')},
       big_text('a'),
       2},
      {"a small text is never kept", {"x = 1\n"}, "x = 1\n", std::nullopt},
  };
  for (const CacheCase& c : cases) {
    TextKeyedCache<int> cache(2);
    for (size_t i = 0; i < c.kept.size(); ++i) cache.keep(c.kept[i], static_cast<int>(i));
    EXPECT_EQ(cache.find(c.asked), c.found) << c.name;
  }
}

TEST(TextKeyedCache, AForgottenTextIsGoneAndALowerFloorKeepsSmallTexts) {
  TextKeyedCache<int> cache(2);
  cache.keep(big_text('a'), 1);
  cache.keep(big_text('b'), 2);
  cache.forget(big_text('a'));
  EXPECT_EQ(cache.find(big_text('a')), std::nullopt);
  EXPECT_EQ(cache.find(big_text('b')), 2);

  TextKeyedCache<int> every(1, 0);
  every.keep("", 7);
  EXPECT_EQ(every.find(""), 7);
  EXPECT_EQ(every.find(" "), std::nullopt);
}

// Threads keeping and asking at once each find only what was kept for their own text, or nothing once
// another's pushed it out.
TEST(TextKeyedCache, ThreadsSharingItFindOnlyWhatWasKeptForTheirText) {
  TextKeyedCache<std::string> cache(2);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (char fill : {'a', 'b', 'c', 'd'}) {
    threads.emplace_back([&cache, &wrong, fill] {
      const std::string text = big_text(fill);
      for (int i = 0; i < 200; ++i) {
        cache.keep(text, text.substr(0, 8));
        if (auto got = cache.find(text); got && *got != text.substr(0, 8)) ++wrong;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace morvet
