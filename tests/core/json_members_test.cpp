// The one lenient reader of JSON from outside: what counts as absent, which of several keys decides, and
// how a value becomes a text, a whole number or a count.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "core/json_path.hpp"

namespace morvet {
namespace {

// Results are compared by address with members of `doc`, so each lookup must hand back a pointer
// into the document; a copy with an equal value would fail.
TEST(JsonMembers, AbsentIsNullAndTheFirstPresentKeyDecides) {
  const Json doc = Json::parse(R"({"a":{"b":{"c":1}},"list":[{"b":2}],"s":"text","n":null,"": {"x":3}})");
  EXPECT_EQ(json_member(doc, "s"), &doc["s"]);
  EXPECT_EQ(json_member(&doc, "n"), &doc["n"]);
  EXPECT_EQ(json_member(static_cast<const Json*>(nullptr), "s"), nullptr);
  // A string has no members: the lookup gives a null pointer and does not throw.
  EXPECT_EQ(json_member(doc["s"], "s"), nullptr);
  EXPECT_EQ(json_member(doc, "S"), nullptr);
  // A null value is present: it decides over a later key that holds a text.
  EXPECT_EQ(json_first_member(doc, {"missing", "n", "s"}), &doc["n"]);
  // The list's one element has a `b`, but a lookup by key doesn't search inside an array.
  EXPECT_EQ(json_first_member(doc["list"], {"b"}), nullptr);

  // An empty path is the document itself, and `//x` steps through the member whose key is empty.
  // `/list/0` finds nothing, since a path doesn't step into an array by index.
  struct Case {
    const char* path;
    const Json* want;
  } cases[] = {
      {"", &doc},        {"/a/b/c", &doc["a"]["b"]["c"]}, {"/a/b/c/d", nullptr}, {"/list/0", nullptr},
      {"/a/x", nullptr}, {"//x", &doc[""]["x"]},
  };
  for (const auto& c : cases) EXPECT_EQ(json_at(doc, c.path), c.want) << c.path;
  EXPECT_EQ(json_at_first(doc, "/none", "/s"), &doc["s"]);
  // The null at `/n` counts as found, so `/s` isn't tried; above, `/none` leads nowhere and the
  // second path decides.
  EXPECT_EQ(json_at_first(doc, "/n", "/s"), &doc["n"]);
}

TEST(JsonMembers, TextsAndNumbersOfTheirOwnTypeOnly) {
  const Json text = "t", number = 7, null;
  EXPECT_EQ(json_text(&text), "t");
  EXPECT_EQ(json_text(&number), "");
  EXPECT_EQ(json_text(nullptr, "fallback"), "fallback");
  EXPECT_EQ(json_opt_text(&text), "t");
  EXPECT_EQ(json_opt_text(&null), std::nullopt);
  EXPECT_EQ(json_string_member(Json{{"k", "v"}}, "k"), "v");
  EXPECT_EQ(json_string_member(Json{{"k", 1}}, "k"), std::nullopt);

  const uint64_t big = std::numeric_limits<uint64_t>::max();
  struct Case {
    Json value;
    std::optional<int64_t> i64;
    // `u64` takes whole non-negative numbers only, while `count` bends other numbers into range:
    // -3 and -2.5 give 0, 2.9 gives 2, 1e30 the largest value. The text "5" is no number to
    // either.
    std::optional<uint64_t> u64, count;
    // Keeps the low 32 bits: 4294967305, which is 2^32 + 9, gives 9. Unlike `count`, it gives
    // nothing for a negative or a fraction.
    std::optional<uint32_t> count32;
  } cases[] = {
      {5, 5, 5, 5, 5},
      {-3, -3, std::nullopt, 0, std::nullopt},
      {big, std::nullopt, big, big, 0xFFFFFFFFu},
      {uint64_t{1} << 32 | 9, int64_t{1} << 32 | 9, uint64_t{1} << 32 | 9, uint64_t{1} << 32 | 9, 9u},
      {2.9, std::nullopt, std::nullopt, 2, std::nullopt},
      {-2.5, std::nullopt, std::nullopt, 0, std::nullopt},
      {1e30, std::nullopt, std::nullopt, big, std::nullopt},
      {"5", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {nullptr, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json_i64(&c.value), c.i64) << c.value;
    EXPECT_EQ(json_u64(&c.value), c.u64) << c.value;
    EXPECT_EQ(json_count_u64(&c.value), c.count) << c.value;
    EXPECT_EQ(json_count_u32(&c.value), c.count32) << c.value;
  }
  EXPECT_EQ(json_i64(nullptr), std::nullopt);
  EXPECT_EQ(json_count_u64(nullptr), std::nullopt);
}

}  // namespace
}  // namespace morvet
