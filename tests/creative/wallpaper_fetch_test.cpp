// The wallpaper media download over media hosts served from 127.0.0.1, and local files in the scope.
#include <gtest/gtest.h>

#include "creative/local_media_hosts.hpp"
#include "creative/wallpaper_fetch.hpp"
#include "creative/wallpaper_items.hpp"
#include "stores/path_scope.hpp"
#include "support/fake_upstream.hpp"
#include "support/temp_home.hpp"

namespace morvet {
namespace {

using namespace morvet::test;

// What the local server sends back for every request until the next answer call.
struct MediaReply {
  int status;
  std::string type, body;
};

class WallpaperFetch : public HomeTest {
 protected:
  // The local file test depends on the temporary home being among the allowed roots, so they are
  // worked out afresh for each test.
  WallpaperFetch() { refresh_path_scope_roots(); }
  // Takes the same lock as the server's handler, which reads reply_ while serving.
  void answer(MediaReply r) {
    std::lock_guard<std::mutex> g(mu_);
    reply_ = std::move(r);
  }
  Result<WallpaperFetchResult> fetch(const std::string& url, std::optional<std::string> source = std::nullopt) {
    return wallpaper_fetch_media(url, source, hosts_.factory());
  }
  // A missing wallpapers folder sets the error code and counts as zero files instead of throwing.
  size_t saved_files() const {
    size_t n = 0;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(home_.app_home() / "wallpapers", ec);
         !ec && it != fs::recursive_directory_iterator(); ++it) {
      n += it->is_regular_file() ? 1 : 0;
    }
    return n;
  }
  // The order of these members matters. The handler uses mu_ and reply_, so they come before the
  // server and outlive it, and hosts_ needs the server's base address when it is built.
  std::mutex mu_;
  MediaReply reply_{200, "image/png", ""};
  // Keeps a proxy set in the environment from catching the requests to the local server.
  ScopedEnv no_proxy_{"no_proxy", "127.0.0.1,localhost"};
  FakeUpstream server_{[this](const UpstreamRequest&, const FakeUpstream::Send& send) {
    std::lock_guard<std::mutex> g(mu_);
    send(FakeUpstream::response(reply_.status, reply_.type, reply_.body));
  }};
  LocalMediaHosts hosts_{server_.base()};
};

TEST_F(WallpaperFetch, SavesOnlyImagesOfASensibleSize) {
  const std::string url = "https://pbs.twimg.com/media/A.jpg:small";
  answer({200, "text/html; charset=utf-8", std::string(100, 'h')});
  EXPECT_EQ(fetch(url).error(), "download_failed: not an image");
  answer({404, "image/png", std::string(100, 'x')});
  EXPECT_EQ(fetch(url).error(), "download_failed: HTTP 404");
  // One byte under the minimum; the 64 bytes further down are just enough.
  answer({200, "image/png", std::string(63, 'x')});
  EXPECT_EQ(fetch(url).error(), "download_failed: too small");
  // An empty content type is not refused as "not an image", so the check for an empty body is
  // reached.
  answer({200, "", ""});
  EXPECT_EQ(fetch(url).error(), "download_failed: empty body");
  // None of the four failures may leave a file behind, not even a partial one.
  EXPECT_EQ(saved_files(), 0u);

  answer({200, "image/webp", std::string(64, 'x')});
  auto r = fetch(url);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->bytes, 64u);
  EXPECT_EQ(r->mime, "image/webp");
  // The ":small" link is rewritten to ":orig" before it is fetched, and the hash in the file name
  // is taken from the rewritten link.
  const std::string normal = "https://pbs.twimg.com/media/A.jpg:orig";
  EXPECT_TRUE(r->name.ends_with("-" + short_hash(normal) + ".webp")) << r->name;
  EXPECT_EQ(fs::path(r->path).parent_path(), wallpaper_day_dir("x"));
  EXPECT_EQ(read_file(r->path), std::string(64, 'x'));
  // The local hosts put the real host name in front of the path, so the target shows which host
  // was asked for.
  EXPECT_EQ(server_.requests().back().target, "/pbs.twimg.com/media/A.jpg:orig");
  EXPECT_EQ(server_.requests().back().header("accept"), "image/avif,image/webp,image/*,*/*;q=0.8");
  const HttpClientOptions asked = hosts_.options().back();
  EXPECT_TRUE(asked.address_allowed && !asked.address_allowed("127.0.0.1")) << "only addresses on the internet";
  EXPECT_TRUE(asked.redirect_allowed && !asked.redirect_allowed("https://example.com/a.jpg"));
}

TEST_F(WallpaperFetch, TypeFromHeaderOrLinkAndTheSourceFolder) {
  answer({200, "application/octet-stream", std::string(80, 'v')});
  // The general content type says nothing about the format, so the extension comes from the link,
  // lowercased and without its query. The source "../x" is reduced to the folder x and can't climb
  // out of wallpapers.
  auto r = fetch("https://video.twimg.com/ext_tw_video/1/clip.MP4?tag=12", std::string("../x"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->mime, "video/mp4");
  EXPECT_TRUE(r->name.ends_with(".mp4"));
  // Two levels up, because a day folder lies between the file and its source folder.
  EXPECT_EQ(fs::path(r->path).parent_path().parent_path(), home_.app_home() / "wallpapers/x");
  r = fetch("https://video.twimg.com/a/b.jpg", std::string("library"));
  EXPECT_EQ(fs::path(r->path).parent_path().parent_path().filename(), "library");

  // The header wins over the link: image/JPEG with a .png link gives jpg. Without a header the
  // link's extension counts, with the query ignored. An overlong or absent extension falls back to
  // jpg, but a bare trailing dot gives an empty one.
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"image/JPEG", "https://h/a.png", "jpg"}, {"", "https://h/a.PNG?x=y.gif", "png"},
      {"", "https://h/a.toolong", "jpg"},       {"", "https://h/a.", ""},
      {"video/webm", "https://h/a", "webm"},    {"", "https://h/", "jpg"},
  };
  for (const auto& [type, url, ext] : cases) EXPECT_EQ(media_extension_for(type, url), ext) << type << url;
  EXPECT_EQ(mime_for_extension("M4V"), "video/mp4");
  EXPECT_EQ(mime_for_extension("tiff"), "application/octet-stream");
}

TEST_F(WallpaperFetch, LocalFilesOnlyInsideTheScopeAndOnlyMedia) {
  const fs::path pic = home_.app_home() / "wallpapers/library/mine.png";
  write_file(pic, "\x89PNG\r\n\x1a\n and more");
  auto r = fetch(pic.string());
  ASSERT_TRUE(r) << r.error();
  // A local file is reported where it lies, not copied. Its 17 bytes are the 8 of the signature
  // and the 9 of " and more".
  EXPECT_EQ(to_json(*r).dump(),
            Json({{"path", pic.string()}, {"mime", "image/png"}, {"bytes", 17}, {"name", "mine.png"}}).dump());
  // The name says PNG but the contents do not, and the contents decide.
  write_file(home_.app_home() / "wallpapers/library/notes.png", "plain text, no picture");
  EXPECT_EQ(fetch((home_.app_home() / "wallpapers/library/notes.png").string()).error(), "url_blocked");
  EXPECT_EQ(fetch((home_.app_home() / "wallpapers").string()).error(), "url_blocked");
  EXPECT_EQ(fetch("  ").error(), "url_blocked");
  EXPECT_EQ(fetch("https://example.com/a.png").error(), "url_blocked");

  TempDir outside;
  write_file(outside.path() / "o.png", "\x89PNG\r\n\x1a\n outside");
  // TMPDIR is moved to a second folder before the roots are refreshed, so a root derived from it
  // can't cover the file in outside.
  TempDir other_tmp;
  ScopedEnv tmpdir("TMPDIR", other_tmp.path().string());
  refresh_path_scope_roots();
  const auto roots_before = allowed_path_roots();
  EXPECT_EQ(fetch((outside.path() / "o.png").string()).error(), "url_blocked");
  EXPECT_EQ(allowed_path_roots(), roots_before) << "nothing outside is opened for serving";
  // No case in this test, not even the https link, reached the server.
  EXPECT_TRUE(server_.requests().empty());
}

}  // namespace
}  // namespace morvet
