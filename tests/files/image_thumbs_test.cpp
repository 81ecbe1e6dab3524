// Image thumbnails: the size rules, the cache key, local sources with their small-file and cache paths,
// web images through a scripted client, and concurrent writes of one thumbnail.
#include <gtest/gtest.h>
#include <vips/vips.h>

#include <thread>

#include "core/file_io.hpp"
#include "files/image_thumbs.hpp"
#include "installer/fake_http.hpp"
#include "stores/path_scope.hpp"
#include "support/temp_home.hpp"

namespace morvet {
namespace {

using namespace morvet::test;
using namespace std::chrono_literals;

// An encoded picture of the given size ("jpeg" or "png"), with a little texture so JPEGs are not tiny.
std::string encoded_picture(int w, int h, const char* format) {
  // An empty string stands for a failed start of libvips, and the tests then fail on the picture
  // they cannot decode.
  if (VIPS_INIT("test") != 0) return {};
  VipsImage* noise = nullptr;
  VipsImage* img = nullptr;
  vips_gaussnoise(&noise, w, h, "mean", 128.0, "sigma", 30.0, nullptr);
  // The noise comes as floating point values, so it is cast to the 8-bit samples of an ordinary
  // picture before it is saved.
  vips_cast_uchar(noise, &img, nullptr);
  // libvips computes pixels on demand, and img keeps its own reference to its input. Dropping this
  // one early is fine, although the noise is not read until the save below.
  g_object_unref(noise);
  void* buf = nullptr;
  size_t len = 0;
  if (std::string_view(format) == "jpeg") {
    vips_jpegsave_buffer(img, &buf, &len, "Q", 90, nullptr);
  } else {
    vips_pngsave_buffer(img, &buf, &len, nullptr);
  }
  g_object_unref(img);
  // The buffer belongs to GLib and may contain zero bytes, so it is copied with its length before
  // g_free releases it.
  std::string out(static_cast<const char*>(buf), len);
  g_free(buf);
  return out;
}

// An unreadable file and bytes without a recognisable size both give a default ImageSize, so a
// comparison with the expected size fails and needs no error handling in the tests.
ImageSize size_of_file(const std::string& path) {
  auto bytes = read_whole_file(path, kContentFileCap);
  if (!bytes) return {};
  return encoded_image_size(*bytes).value_or(ImageSize{});
}

class ImageThumbTest : public HomeTest {
 protected:
  void SetUp() override {
    refresh_path_scope_roots();
    // The folder is canonical so that the paths put() returns can be compared as text with the
    // ones in the answers.
    dir_ = fs::canonical(home_.root()) / "pics";
    fs::create_directories(dir_);
  }
  // Returns the full path, which lets a test table create its file and name it in one expression.
  fs::path put(const std::string& name, const std::string& bytes) {
    write_file(dir_ / name, bytes);
    return dir_ / name;
  }
  fs::path dir_;
};

TEST(ThumbSizeTest, LongerSideBecomes480) {
  // For 1000x10 the short side is 4.8 and rounds to 5. For 1000x9 it is 4.32 and rounds to 4, and
  // the long side then follows the rounded one: 1000 * 4 / 9 = 444.4, so 444 and not 480. Pictures
  // of at most 480 keep their size and are not enlarged.
  const std::vector<std::pair<ImageSize, ImageSize>> cases = {
      {{4000, 3000}, {480, 360}}, {{3000, 4000}, {360, 480}}, {{481, 481}, {480, 480}},
      {{1000, 10}, {480, 5}},     {{1000, 9}, {444, 4}},      {{300, 200}, {300, 200}},
      {{480, 100}, {480, 100}},
  };
  for (const auto& [in, want] : cases) {
    const ImageSize got = thumb_fit_size(in, kThumbMaxSide);
    EXPECT_EQ(got, want) << in.width << "x" << in.height << " gave " << got.width << "x" << got.height;
  }
}

TEST(ThumbKeyTest, DoubleDigestPrefixOfTheMaterial) {
  // The digests are fixed texts because the key is the cache file's name: a change in the material
  // or the digest would leave thumbnails that are already cached unfound. The local material takes
  // the path, the modification second and the size, so an edited picture gets a new key.
  EXPECT_EQ(thumb_key_hex(remote_thumb_key_material("https://example.com/a.png")), "924ec53281b096fac4ee0e0f3f26ecff0f08cdbb");
  EXPECT_EQ(thumb_key_hex(local_thumb_key_material("/a/b.png", 1700000000, 123456)), "2aac1abdb717111ca451e21acb5f765ce4ac4321");
}

TEST_F(ImageThumbTest, SmallSourcesAreAnsweredThemselves) {
  const std::string png = encoded_picture(40, 30, "png");
  // The padding lengths below are unsigned subtractions, which would wrap to a huge number if the
  // picture were larger than the limit.
  ASSERT_LT(png.size(), kThumbSmallSourceMaxBytes);
  // Trailing bytes after the picture's end keep it decodable and set the exact size.
  const fs::path at_limit = put("at.png", png + std::string(kThumbSmallSourceMaxBytes - png.size(), '\0'));
  // One byte past the limit is enough to need a thumbnail. The upper-case extension shows that
  // case does not matter there.
  const fs::path over = put("over.PNG", png + std::string(kThumbSmallSourceMaxBytes + 1 - png.size(), '\0'));
  auto a = image_thumb_task(at_limit.string());
  ASSERT_TRUE(a.has_value()) << a.error();
  // An original is reported as coming from the cache although nothing was stored. Comparing the
  // whole JSON text also catches a renamed or added field.
  EXPECT_EQ(Json(*a).dump(), Json({{"thumbPath", at_limit.string()}, {"fromCache", true}, {"width", 40}, {"height", 30},
                                   {"isOriginal", true}}).dump());
  auto b = image_thumb_task("  " + over.string() + "\n");
  ASSERT_TRUE(b.has_value()) << b.error();
  EXPECT_FALSE(b->isOriginal);
  EXPECT_FALSE(b->fromCache);
  EXPECT_TRUE(b->thumbPath.starts_with((home_.app_home() / "cache/image-thumbs").string()));
  // The limit is on bytes and not on pixels: this picture is far below 480, so its thumbnail is
  // written in the same 40x30.
  EXPECT_EQ(size_of_file(b->thumbPath), (ImageSize{40, 30}));
}

TEST_F(ImageThumbTest, LargeJpegIsScaledOnceAndThenServedFromTheCache) {
  const fs::path src = put("big.jpg", encoded_picture(4000, 3000, "jpeg"));
  auto first = image_thumb_task(src.string());
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_FALSE(first->fromCache);
  // The answer carries the source's size, while the file it names holds the 480x360 thumbnail.
  EXPECT_EQ((ImageSize{first->width, first->height}), (ImageSize{4000, 3000}));
  const auto bytes = read_whole_file(first->thumbPath, kContentFileCap);
  ASSERT_TRUE(bytes.has_value());
  // A JPEG stream begins with the bytes FF D8.
  EXPECT_EQ(bytes->substr(0, 2), "\xff\xd8");
  EXPECT_EQ(size_of_file(first->thumbPath), (ImageSize{480, 360}));
  std::error_code ec;
  // The key is worked out again from the file on disk, so the test also pins which values go into
  // it: path, modification second and size.
  const std::string key = thumb_key_hex(local_thumb_key_material(
      src, file_mtime_secs(fs::last_write_time(src, ec)), fs::file_size(src, ec)));
  EXPECT_EQ(fs::path(first->thumbPath).filename().string(), key + ".jpg");
  auto second = image_thumb_task(src.string());
  ASSERT_TRUE(second.has_value());
  EXPECT_TRUE(second->fromCache);
  EXPECT_EQ(second->thumbPath, first->thumbPath);
  // A cache hit on a local picture still reports the source's size and not that of the thumbnail.
  EXPECT_EQ((ImageSize{second->width, second->height}), (ImageSize{4000, 3000}));
  // A cache file cut to 10 bytes does not count: the thumbnail is made again.
  write_file(first->thumbPath, "0123456789");
  auto third = image_thumb_task(src.string());
  ASSERT_TRUE(third.has_value());
  EXPECT_FALSE(third->fromCache);
  EXPECT_EQ(size_of_file(third->thumbPath), (ImageSize{480, 360}));
}

TEST_F(ImageThumbTest, ThinPictureAndUndecodableData) {
  const fs::path out = home_.app_home() / "cache/image-thumbs/thin.jpg";
  auto size = write_image_thumb(encoded_picture(1000, 9, "png"), out);
  ASSERT_TRUE(size.has_value()) << size.error();
  // The returned size is the source's, and the scaled 444x4 is found just in the written file.
  EXPECT_EQ(*size, (ImageSize{1000, 9}));
  EXPECT_EQ(size_of_file(out.string()), (ImageSize{444, 4}));
  // Alpha is dropped without blending: fully transparent red stays red.
  std::string rgba;
  // The length 4 is needed because the alpha byte is zero, and a plain C string would end before
  // it.
  for (int i = 0; i < 1000 * 800; ++i) rgba += std::string("\xc8\x0a\x0a\x00", 4);
  auto clear_png = encode_png_rgba(1000, 800, rgba);
  ASSERT_TRUE(clear_png.has_value());
  ASSERT_TRUE(write_image_thumb(*clear_png, out).has_value());
  auto pixels = decode_image_rgba(*read_whole_file(out, kContentFileCap));
  ASSERT_TRUE(pixels.has_value());
  EXPECT_EQ((ImageSize{pixels->width, pixels->height}), (ImageSize{480, 384}));
  // JPEG changes values slightly, so the limits are loose around the source's red of 200 and green
  // of 10. Blending the transparent pixels onto white would lift green to 255, and onto black it
  // would take red to 0.
  EXPECT_GT(static_cast<unsigned char>(pixels->rgba[0]), 150);
  EXPECT_LT(static_cast<unsigned char>(pixels->rgba[1]), 60);
  // The text starts like a BMP file but holds no picture, so the refusal has to come from the
  // decoder.
  auto bad = write_image_thumb("BM" + std::string(200000, 'x'), out);
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().starts_with("decode image: ")) << bad.error();
}

TEST_F(ImageThumbTest, LocalRefusals) {
  fs::create_directories(dir_ / "folder.png");
  // "/etc/passwd" has no image extension, yet its answer is about the scope, so the scope is
  // judged before the extension. ".png" is a name without an extension. The upper-case "HTTPS:" is
  // not taken as a web address and is looked up as a local path.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"  \t", "empty path"},
      {put("notes.txt", "x").string(), "not an image file"},
      {put(".png", "x").string(), "not an image file"},
      {(dir_ / "folder.png").string(), "not a file"},
      {put("zero.png", "").string(), "empty image"},
      {"HTTPS://example.com/a.png", "path not found: "},
      {"/etc/passwd", "path not allowed: outside trusted project or app data roots"},
  };
  for (const auto& [arg, want] : cases) {
    auto r = image_thumb_task(arg);
    ASSERT_FALSE(r.has_value()) << arg;
    EXPECT_TRUE(r.error().starts_with(want)) << arg << ": " << r.error();
  }
}

TEST_F(ImageThumbTest, ConcurrentWritesOfOneThumbnailLeaveOneWholeJpeg) {
  const std::string png = encoded_picture(900, 700, "png");
  const fs::path out = home_.app_home() / "cache/image-thumbs/same.jpg";
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      if (write_image_thumb(png, out)) ok.fetch_add(1);
    });
  }
  for (auto& t : threads) t.join();
  // A writer that finds the thumbnail already put there by another thread must still succeed.
  EXPECT_EQ(ok.load(), 8);
  // 700 * 480 / 900 = 373.3, which rounds to 373.
  EXPECT_EQ(size_of_file(out.string()), (ImageSize{480, 373}));
  // The finished picture must be the folder's sole entry, so no writer may leave a temporary file
  // behind.
  for (const auto& e : fs::directory_iterator(out.parent_path())) EXPECT_EQ(e.path(), out);
}

TEST_F(ImageThumbTest, RemoteImages) {
  auto http = std::make_shared<FakeHttp>();
  const std::string png = encoded_picture(800, 600, "png");
  http->on("https://img.example/a.png", FakeReply{200, png});
  // The body is a single byte, so the refusal can come just from the announced length. The next
  // reply announces none and has to be stopped by counting the bytes as they are read.
  http->on("https://img.example/big.png", FakeReply{.status = 200, .body = "x", .content_length = 20000000});
  http->on("https://img.example/huge.png", FakeReply{.status = 200, .body = std::string(kRemoteImageMaxBytes + 1, 'x'),
                                                     .announce_length = false});
  http->on("https://img.example/empty.png", FakeReply{200, ""});
  http->on("https://img.example/weird.png", FakeReply{598, "?"});

  // "localhost" is refused even inside the query of another host's address. The address
  // missing.png is not scripted, and the fake client answers it with 404. Status 598 has no
  // standard reason text, so a placeholder takes its place.
  const std::vector<std::pair<std::string, std::string>> refusals = {
      {"http://127.0.0.1:8080/a.png", "loopback url not allowed here"},
      {"https://localhost/a.png", "loopback url not allowed here"},
      {"https://cdn.example/img?next=localhost", "loopback url not allowed here"},
      {"https://img.example/big.png", "remote image too large"},
      {"https://img.example/huge.png", "remote image too large"},
      {"https://img.example/missing.png", "download status 404 Not Found"},
      {"https://img.example/weird.png", "download status 598 <unknown status code>"},
      {"https://img.example/empty.png", "empty remote image"},
  };
  for (const auto& [url, want] : refusals) {
    auto r = image_thumb_task(url, http->factory());
    ASSERT_FALSE(r.has_value()) << url;
    EXPECT_EQ(r.error(), want) << url;
  }

  auto first = image_thumb_task(" https://img.example/a.png ", http->factory());
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_FALSE(first->fromCache);
  EXPECT_FALSE(first->isOriginal);
  EXPECT_EQ((ImageSize{first->width, first->height}), (ImageSize{800, 600}));
  // The key is built from the trimmed address, so spaces around it do not lead to a second cache
  // entry.
  EXPECT_EQ(fs::path(first->thumbPath).filename().string(),
            thumb_key_hex(remote_thumb_key_material("https://img.example/a.png")) + ".jpg");
  // Taken before the second call, so an unchanged count shows that the cache answered without a
  // request.
  const size_t fetched = http->requests().size();
  EXPECT_EQ(http->requests().back().header("Accept"), "image/*,*/*;q=0.8");
  // The client follows at most 5 redirects within 20 s and refuses non-public addresses on every hop.
  const HttpClientOptions o = http->clients().back();
  EXPECT_TRUE(o.follow_redirects);
  EXPECT_EQ(o.max_redirects, 5);
  EXPECT_EQ(o.total_timeout, 20s);
  // Asserted first because calling an empty std::function throws.
  ASSERT_TRUE(o.address_allowed);
  EXPECT_FALSE(o.address_allowed("192.168.0.10"));
  EXPECT_TRUE(o.address_allowed("93.184.216.34"));

  // From the cache: not fetched again, and the size is the cached thumbnail's own.
  auto second = image_thumb_task("https://img.example/a.png", http->factory());
  ASSERT_TRUE(second.has_value());
  EXPECT_TRUE(second->fromCache);
  // The source's 800x600 is not known on a cache hit for a web image, unlike for a local file,
  // which is still there to be measured.
  EXPECT_EQ((ImageSize{second->width, second->height}), (ImageSize{480, 360}));
  EXPECT_EQ(http->requests().size(), fetched);
}

}  // namespace
}  // namespace morvet
