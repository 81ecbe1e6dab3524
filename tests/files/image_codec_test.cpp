// The decoder on several threads at once: each failing picture's own error text, and no code of liborc's.
#include <gtest/gtest.h>
#include <vips/vips.h>
// After vips.h, whose types it uses.
#include <vips/vector.h>

#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "files/image_codec.hpp"

namespace morvet {
namespace {

// Two pictures that libvips refuses with different texts: a GIF with no frame, a WebP it cannot parse.
const std::string kFramelessGif = "GIF89agarbagegarbage";
const std::string kUnparsableWebp = std::string("RIFF\0\0\0\0WEBP", 12) + "garbage";

TEST(ImageCodecErrors, EachFailingThreadGetsItsOwnText) {
  const std::vector<std::string> pictures = {kFramelessGif, kUnparsableWebp};
  std::vector<std::string> alone;
  for (const auto& p : pictures) {
    auto r = decode_image_rgba(p);
    ASSERT_FALSE(r);
    ASSERT_NE(r.error(), "unknown decoder error");
    alone.push_back(r.error());
  }
  ASSERT_NE(alone[0], alone[1]);

  constexpr int kThreads = 8;
  constexpr int kRounds = 50;
  std::latch start(kThreads);
  std::vector<std::vector<std::string>> got(kThreads);
  std::vector<std::jthread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int i = 0; i < kRounds; ++i) {
        auto r = decode_image_rgba(pictures[t % 2]);
        got[t].push_back(r ? std::string("decoded") : r.error());
      }
    });
  }
  threads.clear();
  for (int t = 0; t < kThreads; ++t) {
    for (const auto& e : got[t]) ASSERT_EQ(e, alone[t % 2]) << "thread " << t;
  }
}

// liborc, which libvips compiles its vector loops with, hands out and frees its code memory without a lock:
// pipelines built or dropped on two threads at once corrupt it. The codec keeps libvips on its plain loops.
TEST(ImageCodecThreads, LibvipsCompilesNoVectorCode) {
  const std::string rgba(16 * 12 * 4, '\x7f');
  auto png = encode_png_rgba(16, 12, rgba);
  ASSERT_TRUE(png) << png.error();
  auto thumb = make_jpeg_thumbnail(*png, 8, 78);
  ASSERT_TRUE(thumb) << thumb.error();
  EXPECT_EQ(thumb->source, (ImageSize{16, 12}));
  EXPECT_FALSE(vips_vector_isenabled());
}

}  // namespace
}  // namespace morvet
