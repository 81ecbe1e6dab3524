// Thumbnails of 100 distinct 4000×3000 JPEGs (about 2 MB each): made cold, and answered from the cache.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <vips/vips.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "files/image_thumbs.hpp"
#include "stores/path_scope.hpp"
#include "scratch_folder.hpp"

namespace {

namespace fs = std::filesystem;

constexpr int kPictures = 100;

// A smooth, photo-like picture encoded once; each file gets its own comment segment, so the files
// differ while costing the same to decode.
const std::vector<fs::path>& bench_pictures() {
  // Runs once, on the first call; both benchmarks call it ahead of their loops so that encoding
  // and writing the pictures is not timed.
  static const std::vector<fs::path> files = [] {
    const fs::path dir = morvet_bench::scratch_folder("thumbs");
    ::setenv("MORVET_GUI_HOME", (dir / "app").c_str(), 1);
    fs::create_directories(dir / "app" / "pictures");
    // The home variable is set and the pictures folder exists before the roots are refreshed; keep
    // that order.
    morvet::refresh_path_scope_roots();
    // libvips must be initialised before any other call to it.
    VIPS_INIT("bench");
    VipsImage* noise = nullptr;
    VipsImage* big = nullptr;
    VipsImage* rgb = nullptr;
    // Noise of 500×375 enlarged 8 times gives 4000×3000, with soft blotches instead of
    // single-pixel grain.
    vips_gaussnoise(&noise, 500, 375, "mean", 128.0, "sigma", 50.0, nullptr);
    vips_resize(noise, &big, 8.0, nullptr);
    // One grey image serves as all three bands. It is still a single reference, so it is released
    // once below.
    VipsImage* bands[3] = {big, big, big};
    vips_bandjoin(bands, &rgb, 3, nullptr);
    VipsImage* u8 = nullptr;
    // The noise is floating point; the cast clips it to the 0 to 255 that a JPEG band holds.
    vips_cast_uchar(rgb, &u8, nullptr);
    void* buf = nullptr;
    size_t len = 0;
    vips_jpegsave_buffer(u8, &buf, &len, "Q", 85, nullptr);
    // Copied out first, because the buffer belongs to the caller and is freed on the next line.
    const std::string jpeg(static_cast<const char*>(buf), len);
    g_free(buf);
    for (VipsImage* i : {noise, big, rgb, u8}) g_object_unref(i);
    std::vector<fs::path> out;
    for (int i = 0; i < kPictures; ++i) {
      const std::string comment = "picture " + std::to_string(i);
      // The first two bytes are the start-of-image marker, which must stay in front; the comment
      // segment goes right behind it.
      std::string bytes = jpeg.substr(0, 2);
      bytes += "\xff\xfe";
      // The segment's length is big-endian and counts its own two bytes: "picture 7" has 9
      // characters, so 11 is written as 0x00 0x0b.
      bytes.push_back(static_cast<char>((comment.size() + 2) >> 8));
      bytes.push_back(static_cast<char>((comment.size() + 2) & 0xff));
      bytes += comment;
      bytes += jpeg.substr(2);
      const fs::path p = dir / "app" / "pictures" / ("photo-" + std::to_string(i) + ".jpg");
      std::ofstream(p, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
      out.push_back(p);
    }
    return out;
  }();
  return files;
}

void clear_thumb_cache() {
  // Only the parent folder of the returned path is used, so no picture named x is needed.
  const fs::path dir = morvet::image_thumb_path("x").parent_path();
  std::error_code ec;
  fs::remove_all(dir, ec);
}

void thumbnail_all(benchmark::State& state, bool expect_cached) {
  for (const auto& p : bench_pictures()) {
    auto r = morvet::image_thumb_task(p.string());
    // A thumbnail from the wrong source stops the run, so cold and cached times cannot be mixed
    // up.
    if (!r || r->fromCache != expect_cached) {
      state.SkipWithError(r ? "unexpected cache state" : r.error().c_str());
      return;
    }
  }
}

void BM_ImageThumbCold(benchmark::State& state) {
  bench_pictures();
  for (auto _ : state) {
    state.PauseTiming();
    clear_thumb_cache();
    state.ResumeTiming();
    thumbnail_all(state, false);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kPictures);
}
BENCHMARK(BM_ImageThumbCold)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_ImageThumbFromCache(benchmark::State& state) {
  bench_pictures();
  clear_thumb_cache();
  // An untimed pass fills the emptied cache, so the timed passes can insist on cached answers.
  thumbnail_all(state, false);
  for (auto _ : state) thumbnail_all(state, true);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kPictures);
}
BENCHMARK(BM_ImageThumbFromCache)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
