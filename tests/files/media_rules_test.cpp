// The media access rules, and the "media" scheme's handler and worker pool.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "files/media_protocol.hpp"
#include "files/media_rules.hpp"
#include "platform/invoke.hpp"
#include "stores/path_scope.hpp"
#include "support/path_swapper.hpp"
#include "support/secret_files.hpp"
#include "support/temp_home.hpp"

namespace morvet {
namespace {

using test::write_file;

// Checks that an origin must match an allowed one in full: another port, a trailing slash or
// upper-case letters are enough for a refusal.
TEST(MediaRules, OriginsAreComparedExactly) {
  const std::string scheme_form(kAppOrigin);
  struct Case {
    std::string origin;
    bool allowed;
  } cases[] = {{"http://morvet-gui.localhost", true}, {scheme_form, true},        {scheme_form + "/", false},
               {"HTTP://MORVET-GUI.LOCALHOST", false}, {"http://localhost:1422", false}, {"", false},
               {"null", false},                  {"http://127.0.0.1", false}};
  for (const auto& c : cases) {
    MediaHeaders h{{"origin", c.origin}};
    EXPECT_EQ(allowed_media_origin(h).has_value(), c.allowed) << c.origin;
    // For an Origin that can be read, the two functions must be exact opposites.
    EXPECT_EQ(media_origin_refused(h), !c.allowed) << c.origin;
  }
  EXPECT_EQ(media_allowed_origins(),
            (std::vector<std::string>{"http://localhost:1421", "https://localhost:1421", scheme_form,
                                      "http://morvet-gui.localhost", "https://morvet-gui.localhost", "http://localhost",
                                      "https://localhost"}))
      << "the development server is admitted by every build";
  // The two last bytes are outside ASCII. Such a header is treated like a request without an
  // Origin, which is not refused at this point.
  MediaHeaders high{{"origin", "http://localhost\xc3\xa9"}};
  EXPECT_FALSE(media_origin_refused(high)) << "an unreadable Origin counts as none";
}

TEST(MediaRules, ContentTypes) {
  EXPECT_EQ(media_content_type("/a/clip.Mp4"), "video/mp4");
  // The dot belongs to the folder, so the file itself has no extension.
  EXPECT_EQ(media_content_type("/a.b/clip"), "application/octet-stream");
  EXPECT_EQ(media_content_type("archive."), "application/octet-stream");
  EXPECT_EQ(media_content_type("photo.heic"), "application/octet-stream");
  // The flag widens the table with further picture types. Without it the same name gets the
  // general binary type.
  EXPECT_EQ(media_content_type("photo.heic", true), "image/heic");
  EXPECT_EQ(media_content_type("scan.BMP", true), "image/bmp");
}

TEST(MediaRules, RangePlans) {
  constexpr uint64_t MiB = 1048576;
  // One chunk is at most 2 MiB, so "bytes=0-" on 10 MiB ends at 2097151. An open or overlong end
  // is clipped to that, but a suffix of 3000000 bytes is refused. Of several ranges the first is
  // served. Without a range, a PDF over one chunk gets its first 2 MiB as a partial answer, while
  // a picture is sent whole up to 40 MiB (41943040 bytes). A larger picture can still be read by
  // ranges.
  struct Case {
    uint64_t size;
    std::string type;
    std::optional<std::string> range;
    int status;  // 200, 206 or the refusal
    // Both ends are inclusive. Rows that expect a refusal leave them at 0, and they are not
    // compared.
    uint64_t start, end;
    std::string text;
  } cases[] = {
      {1000, "video/mp4", "bytes=0-99", 206, 0, 99, ""},
      {10 * MiB, "video/mp4", "bytes=0-", 206, 0, 2097151, ""},
      {10 * MiB, "video/mp4", "bytes=100-50000000", 206, 100, 100 + 2097151, ""},
      {100, "video/mp4", "bytes=-500", 206, 0, 99, ""},
      {100, "video/mp4", "bytes=-0", 416, 0, 0, ""},
      {10 * MiB, "video/mp4", "bytes=-3000000", 500, 0, 0, "chunk too large"},
      {1000, "video/mp4", "bytes=1000-", 416, 0, 0, ""},
      {1000, "video/mp4", "bytes=5-2", 416, 0, 0, ""},
      {1000, "video/mp4", "Bytes=0-1", 416, 0, 0, ""},
      {1000, "video/mp4", "items=0-1", 416, 0, 0, ""},
      {0, "video/mp4", "bytes=0-1", 416, 0, 0, ""},
      {1000, "video/mp4", "bytes=0-9,20-29", 206, 0, 9, ""},
      {1000, "video/mp4", "bytes= 0-9 ", 206, 0, 9, ""},
      {3 * MiB, "application/pdf", std::nullopt, 206, 0, 2097151, ""},
      {2097152, "audio/mpeg", std::nullopt, 200, 0, 2097151, ""},
      {41943040, "image/png", std::nullopt, 200, 0, 41943039, ""},
      {41943041, "image/png", std::nullopt, 413, 0, 0, "file too large"},
      {41943041, "image/png", "bytes=0-9", 206, 0, 9, ""},
  };
  for (const auto& c : cases) {
    auto plan = plan_media_response(c.size, c.type, c.range);
    const std::string label = c.range.value_or("(none)") + " on " + std::to_string(c.size);
    if (auto* p = std::get_if<MediaServePlan>(&plan)) {
      EXPECT_EQ(p->partial ? 206 : 200, c.status) << label;
      EXPECT_EQ(p->start, c.start) << label;
      EXPECT_EQ(p->end, c.end) << label;
      // As the end is inclusive, bytes 0 to 99 make a length of 100.
      EXPECT_EQ(p->length, c.end - c.start + 1) << label;
    } else {
      auto& r = std::get<MediaPlanRefusal>(plan);
      EXPECT_EQ(r.status, c.status) << label;
      EXPECT_EQ(r.text, c.text) << label;
    }
  }
  auto bad = media_unsatisfiable_response(100, std::nullopt);
  EXPECT_EQ(bad.status, 416);
  // The star form is what a 416 answer uses to tell the client the full size.
  EXPECT_EQ(*bad.header("content-range"), "bytes */100");
  auto pdf = std::get<MediaServePlan>(plan_media_response(3 * MiB, "application/pdf", std::nullopt));
  auto answer = media_content_response(pdf, 3 * MiB, "application/pdf", std::nullopt, true, {});
  // The total after the slash is the whole file, 3 * 1048576, while content-length counts just the
  // chunk that is sent.
  EXPECT_EQ(*answer.header("content-range"), "bytes 0-2097151/3145728");
  EXPECT_EQ(*answer.header("content-length"), "2097152");
}

TEST(MediaRules, ReadingAShrunkFileFailsInsteadOfPadding) {
  test::TempDir d;
  write_file(d.path() / "f", "0123456789");
  const int fd = ::open((d.path() / "f").c_str(), O_RDONLY);
  auto whole = media_read_exact(fd, 2, 3);
  ASSERT_TRUE(std::holds_alternative<std::string>(whole));
  EXPECT_EQ(std::get<std::string>(whole), "234");
  // Five bytes are left from offset 5 and ten are asked for. A short result would not match the
  // length already planned for the answer, so it is reported as a fault.
  auto past = media_read_exact(fd, 5, 10);
  ASSERT_TRUE(std::holds_alternative<MediaReadFault>(past));
  EXPECT_EQ(std::get<MediaReadFault>(past).kind, MediaReadFault::Shrank);
  ::close(fd);
}

// The default window "main" is trusted without a token, so tests that are not about windows need
// not name one.
platform::UriRequest media_get(const std::string& uri, std::map<std::string, std::string> headers = {},
                               std::string window = "main") {
  platform::UriRequest r;
  r.uri = uri;
  r.headers = std::move(headers);
  r.webview_label = std::move(window);
  return r;
}

// Encodes the slashes too, so the whole path is one segment of the address. A "+" must be escaped,
// because the decoder turns a plain one into a space.
std::string encode_path(const std::string& p) {
  std::string out;
  // The bytes are taken as unsigned because std::isalnum is undefined for negative values, and a
  // byte above 0x7F must format as two hex digits.
  for (unsigned char c : p) {
    if (std::isalnum(c) || c == '.' || c == '-' || c == '_') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

class MediaSchemeTest : public test::HomeTest {};

TEST_F(MediaSchemeTest, RefusalsAndServing) {
  // The space and the plus in the name make the request fail if encoding and decoding do not
  // agree.
  const auto file = home_.app_home() / "attachments" / "media" / "My Clip+1.mp4";
  write_file(file, "0123456789");
  const std::string url = "media://localhost/" + encode_path(file.string());
  // The header names are capitalised here, whereas the rules look them up in lower case, so the
  // handler has to match them without regard to case.
  auto ok = handle_media_protocol_request(media_get(url, {{"Origin", "http://morvet-gui.localhost"}, {"Range", "bytes=2-4"}}));
  EXPECT_EQ(ok.status, 206);
  EXPECT_EQ(ok.body, "234");
  EXPECT_EQ(*ok.header("content-type"), "video/mp4");
  EXPECT_EQ(*ok.header("access-control-allow-origin"), "http://morvet-gui.localhost");

  // A missing file gets the same 403 as a forbidden one, so the answer does not tell whether it
  // exists. A folder within the scope passes that check and gets 404, as there is no file to read.
  struct Case {
    platform::UriRequest req;
    int status;
    std::string body;
  } cases[] = {
      {media_get(url, {{"Origin", "http://morvet-gui.localhost/"}}), 403, "origin not allowed"},
      {media_get(url, {{"Origin", "null"}}), 403, "origin not allowed"},
      {media_get("media://localhost/"), 400, "missing path"},
      {media_get("media://localhost"), 400, "missing path"},
      {media_get("media://localhost/%2Ftmp%00x"), 403, "path not allowed"},
      {media_get("media://localhost/%2Fetc%2Fpasswd"), 403, "path not allowed"},
      {media_get("media://localhost/" + encode_path((home_.app_home() / "nope.png").string())), 403, "path not allowed"},
      {media_get("media://localhost/" + encode_path((home_.app_home() / "attachments").string())), 404, "file not found"},
      {media_get(url, {}, "side-browser-1"), 401, "unauthorized"},
  };
  for (const auto& c : cases) {
    auto a = handle_media_protocol_request(c.req);
    EXPECT_EQ(a.status, c.status) << c.req.uri;
    EXPECT_EQ(a.body, c.body) << c.req.uri;
  }
  auto pre = media_get(url, {{"Origin", "http://morvet-gui.localhost"}});
  pre.method = "OPTIONS";
  auto preflight = handle_media_protocol_request(pre);
  EXPECT_EQ(preflight.status, 204);
  // The allowed origin in the answer repeats the one in the request, so a cache must keep answers
  // for different origins apart.
  EXPECT_EQ(*preflight.header("vary"), "Origin");
  // Without the token only the windows the shell grant names are trusted.
  for (const char* label : {"main", "session-", "session-abc"}) {
    EXPECT_EQ(handle_media_protocol_request(media_get(url, {}, label)).status, 200) << label;
  }
  for (const char* label : {"Main", "main2", "Session-x", "other"}) {
    EXPECT_EQ(handle_media_protocol_request(media_get(url, {}, label)).status, 401) << label;
  }
  // With the token in the query, the window that was refused above is served. The token is held
  // for the whole process, so it is cleared again for the tests that follow.
  set_media_scheme_token("tok");
  EXPECT_EQ(handle_media_protocol_request(media_get(url + "?t=tok", {}, "side-browser-1")).status, 200);
  set_media_scheme_token("");
}

// The scheme's reader judges what it opened: a hard link to any secret file in a shown folder is
// refused, and a link swapped in while a picture's name is read again and again yields no secret byte.
TEST_F(MediaSchemeTest, HardLinksAndSwappedLinksServeNoSecret) {
  const auto app = home_.app_home();
  const auto shown = app / "attachments" / "race";
  write_file(shown / "a.png", "public-picture");
  auto url_of = [](const std::filesystem::path& p) { return "media://localhost/" + encode_path(p.string()); };
  refresh_path_scope_roots();
  int n = 0;
  for (const auto& row : test::app_home_secret_files()) {
    write_file(app / row.path, "KEY-SECRET-BYTES");
    const auto link = shown / ("pic-" + std::to_string(n++) + ".png");
    // A hard link has no target to resolve: by its path it is an ordinary picture in a shown
    // folder. The refusal has to come from looking at the opened file itself.
    std::filesystem::create_hard_link(app / row.path, link);
    auto a = handle_media_protocol_request(media_get(url_of(link)));
    EXPECT_EQ(a.status, 403) << row.path;
    EXPECT_EQ(a.body, "path not allowed") << row.path;
  }
  std::filesystem::create_symlink(app / "bridge.key", shown / "b.png");
  int served = 0, leaked = 0;
  {
    test::PathSwapper swapper(shown / "a.png", shown / "b.png");
    for (int i = 0; i < 4000; ++i) {
      auto a = handle_media_protocol_request(media_get(url_of(shown / "a.png")));
      // Just a complete picture counts as served. A refusal is also a valid outcome while the link
      // is in place.
      served += a.status == 200 && a.body == "public-picture";
      // The marker is searched for in the body whatever the status, so a secret inside an error
      // answer would count too.
      leaked += a.body.find("KEY-SECRET") != std::string::npos;
    }
    swapper.stop();
  }
  EXPECT_EQ(leaked, 0);
  // Shows that reads did succeed during the swapping, without which the absence of leaks would
  // mean little.
  EXPECT_GT(served, 0);
}

TEST(MediaUrlPath, Decoding) {
  // A "+" is a space here even without any percent escape, unlike in resolve_local_path.
  EXPECT_EQ(media_url_path("media://localhost/a+b.png"), "a b.png");
  // Escapes work with hex digits of either case, and malformed or cut ones stay as they are.
  EXPECT_EQ(media_url_path("media://localhost/%2fx%2F%zz%4"), "/x/%zz%4");
  // The host is not looked at, and the query is cut off before decoding.
  EXPECT_EQ(media_url_path("media://other/%2Fx?t=1"), "/x");
  EXPECT_FALSE(media_url_path("media://localhost/?t=1"));
}

TEST(MediaPool, BusyAnswerWhenFourRunAndFortyEightWait) {
  std::mutex mu;
  std::condition_variable cv;
  int running = 0;
  bool release = false;
  // Each ordinary request parks its worker until release is set, which lets the test fill the pool
  // to a known state. The mutex and condition are declared before the pool and so outlive its
  // workers. The fault is thrown before the lock is taken.
  MediaProtocolPool pool(4, 48, [&](const platform::UriRequest& r) {
    if (r.uri == "fault") throw std::runtime_error("boom");
    std::unique_lock<std::mutex> g(mu);
    ++running;
    cv.notify_all();
    cv.wait(g, [&] { return release; });
    return plain_text_response(200, "done");
  });
  // The answers arrive on worker threads, hence the atomic counter.
  std::atomic<int> answered{0};
  auto count = [&](platform::UriResponse) { ++answered; };
  for (int i = 0; i < 4; ++i) pool.dispatch({media_get("x"), count});
  {
    std::unique_lock<std::mutex> g(mu);
    // The 48 may be queued just after all four workers hold a request. Otherwise some of the first
    // four would still take up places in the queue, and a later request would be refused too
    // early.
    cv.wait(g, [&] { return running == 4; });
  }
  for (int i = 0; i < 48; ++i) pool.dispatch({media_get("x"), count});
  std::promise<platform::UriResponse> busy;
  pool.dispatch({media_get("x"), [&](platform::UriResponse r) { busy.set_value(std::move(r)); }});
  // The workers are still blocked here, so this answer can arrive only if a full queue is refused
  // without waiting for one of them.
  auto b = busy.get_future().get();
  EXPECT_EQ(b.status, 503);
  EXPECT_EQ(b.body, "media busy");
  EXPECT_EQ(b.headers["cache-control"], "no-store");
  EXPECT_EQ(b.headers.count("access-control-allow-origin"), 0u);
  {
    std::lock_guard<std::mutex> g(mu);
    // Set under the mutex so that a worker between its check and its wait cannot miss the wake-up.
    release = true;
  }
  cv.notify_all();
  // Waits at most 500 * 10 ms, or 5 seconds, for the 4 running and 48 queued requests. The refused
  // one went to its own callback and is not counted.
  for (int i = 0; i < 500 && answered < 52; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(answered, 52);

  // A fault inside the handler answers 500 and the same workers go on answering.
  std::promise<platform::UriResponse> faulted;
  pool.dispatch({media_get("fault"), [&](platform::UriResponse r) { faulted.set_value(std::move(r)); }});
  auto f = faulted.get_future().get();
  EXPECT_EQ(f.status, 500);
  EXPECT_EQ(f.body, "media handler error");
  std::promise<platform::UriResponse> after;
  pool.dispatch({media_get("x"), [&](platform::UriResponse r) { after.set_value(std::move(r)); }});
  // release is still set, so the handler returns at once.
  EXPECT_EQ(after.get_future().get().body, "done");
}

}  // namespace
}  // namespace morvet
