// The side browser's downloads against the headless shell: names, the "sbdl" scheme, title markers, the
// HTTP worker on a local server, blob pulls through a scripted page, and the staging of native downloads.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <regex>
#include <thread>

#include "platform/shell.hpp"
#include "support/fake_upstream.hpp"
#include "side_browser/blob_pull.hpp"
#include "side_browser/downloads.hpp"
#include "side_browser/hook_script.hpp"
#include "side_browser/http_download.hpp"
#include "side_browser/sbdl_protocol.hpp"
#include "side_browser/webviews.hpp"
#include "stores/path_scope.hpp"
#include "core/paths.hpp"
#include "support/temp_home.hpp"

namespace morvet {
namespace {

using namespace morvet::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The webview that the fixture opens and that requests come from by default; a test that needs a
// second or a fresh webview gives it a label of its own.
constexpr const char* kLabel = "resource-browser-dl";

class DownloadsTest : public HomeTest {
 protected:
  // The setup uses EXPECT because a constructor cannot use gtest's ASSERT macros: a webview that
  // fails to open is reported, but the test body still runs.
  DownloadsTest() {
    EXPECT_TRUE(shell_->create_window({.label = "main", .title = "Morvet"}).has_value());
    EXPECT_TRUE(open_side_browser_webview(shell_, {kLabel, "https://example.test/", "main", 0, 0, 300, 200}).has_value());
    // Download events may come from transfer threads, so the list is changed under the mutex and
    // each arrival wakes `wait_events`. Other shell events are dropped here, which lets the tests
    // count and index the list as downloads alone.
    subscription_ = shell_->subscribe([this](std::string_view event, const Json& p, const std::optional<std::string>&) {
      if (event != kSideBrowserDownloadEvent) return;
      std::lock_guard<std::mutex> g(mu_);
      events_.push_back(p);
      cv_.notify_all();
    });
  }
  // The transfer threads hold the shell: the test ends once they all have.
  ~DownloadsTest() override {
    // The subscriber captures `this`, so it is taken off before the members it writes to are
    // destroyed. The wait then lasts until the fixture holds the last reference to the shell; it
    // is bounded (1000 times 10 ms, about 10 s), so a stuck transfer delays the end but cannot
    // hang it.
    shell_->unsubscribe(subscription_);
    for (int i = 0; i < 1000 && shell_.use_count() > 1; ++i) std::this_thread::sleep_for(10ms);
  }
  // Waits until `n` download events have arrived; returns them all.
  std::vector<Json> wait_events(size_t n, std::chrono::milliseconds limit = 10s) {
    // `n` is a total since the start of the test, not a number of new events. At the limit
    // whatever has come is returned, possibly fewer than `n`, so callers check the size before
    // they index.
    std::unique_lock<std::mutex> g(mu_);
    cv_.wait_for(g, limit, [&] { return events_.size() >= n; });
    return events_;
  }
  std::vector<Json> events() {
    std::lock_guard<std::mutex> g(mu_);
    return events_;
  }
  // Looks through all the operations the shell recorded during the test, so it cannot tell which
  // download opened a dialog; a test that expects some dialogs has to count them instead.
  bool dialog_opened() {
    for (const auto& op : shell_->operations())
      if (op.starts_with("dialog.save")) return true;
    return false;
  }
  fs::path out_dir() const { return home_.root() / "out"; }

  // Declared before the shell, which is built from its path: members are destroyed in reverse
  // order, so the folder outlasts the fixture's hold on the shell.
  TempDir cfg_;
  std::shared_ptr<platform::Shell> shell_ = std::make_shared<platform::Shell>(cfg_.path());
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Json> events_;
  uint64_t subscription_ = 0;
};

// Six keys in all and each of the six names present means that no other key can be there. The
// ASSERT leaves just this helper, so a calling test goes on after a failure here.
void expect_six_keys(const std::vector<Json>& events) {
  for (const auto& e : events) {
    ASSERT_TRUE(e.is_object());
    std::vector<std::string> keys;
    for (auto it = e.begin(); it != e.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys.size(), 6u) << e.dump();
    for (const char* k : {"phase", "label", "url", "path", "success", "fileName"}) EXPECT_TRUE(e.contains(k)) << k;
  }
}

TEST_F(DownloadsTest, NewWebviewsCarryTheHookAndItsHandlers) {
  SideBrowserOpen o{"resource-browser-new", "https://example.test/a", "main", 0, 0, 300, 200};
  ASSERT_TRUE(open_side_browser_webview(shell_, o).has_value());
  auto w = shell_->webview("resource-browser-new");
  ASSERT_TRUE(w.has_value());
  // One script and no more: a second copy of the hook in a new webview would fail here, as would a
  // script made for another label.
  ASSERT_EQ(w->init_scripts.size(), 1u);
  EXPECT_EQ(w->init_scripts[0], download_hook_script("resource-browser-new"));
  EXPECT_NE(w->init_scripts[0].find(R"(var LABEL = "resource-browser-new";)"), std::string::npos);
  // The title handler is attached: a blob marker queues a pull.
  shell_->page_title_changed("resource-browser-new", "__ZIVO_SBDL__|1|4|t.txt");
  // The marker reads as id 1, announced length 4 and name t.txt. Only the "requested" event
  // matters here, so no page is scripted to deliver the data; `at(0)` throws instead of reading
  // past the end if no event came.
  EXPECT_EQ(wait_events(1).at(0)["url"], "blob-download:t.txt");

  // The label is trimmed before it is judged: blanks alone count as empty, and the error for "
  // nope " names the trimmed label.
  EXPECT_EQ(install_side_browser_download_hook(*shell_, "  ").error(), "label empty");
  EXPECT_EQ(install_side_browser_download_hook(*shell_, " nope ").error(), "side browser webview not found: nope");
  // A webview that is already open gets the hook by evaluation at once, so the script is looked
  // for among the evaluated ones and not among the init scripts.
  ASSERT_TRUE(install_side_browser_download_hook(*shell_, std::string(" ") + kLabel + " ").has_value());
  EXPECT_EQ(shell_->webview(kLabel)->evaluated.back(), download_hook_script(kLabel));
}

TEST(DownloadNames, SanitizeTable) {
  // The length limit counts characters, not bytes: in the last row the two-byte é and 298 letters
  // are cut to é and 199 letters, which is 200 characters in 201 bytes. A control character
  // becomes one underscore even when it takes two bytes (C2 85), and a name with nothing left
  // falls back to download.bin.
  const std::pair<std::string, std::string> cases[] = {
      {"  report.pdf  ", "report.pdf"},
      {"a/b/c.txt", "c.txt"},
      {"a\\b\\c.txt", "c.txt"},
      {"what?.txt", "what_.txt"},
      {"a|b:c.txt", "a_b_c.txt"},
      {"..hidden.txt..", "hidden.txt"},
      {"   ", "download.bin"},
      {"folder/", "download.bin"},
      {"...", "download.bin"},
      {std::string("x\x01y\x7F") + "\xC2\x85" + "z", "x_y__z"},
      {std::string(300, 'n'), std::string(200, 'n')},
      {std::string(300, 'a').replace(0, 2, "é"), "é" + std::string(199, 'a')},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(sanitize_download_name(in), want) << in;
}

TEST(DownloadNames, DispositionAndUrl) {
  EXPECT_EQ(content_disposition_filename("attachment; filename*=UTF-8''na%C3%AFve.txt"), "naïve.txt");
  // A plain filename wins over the encoded filename* whatever their order; the next line shows
  // that an empty plain one does not count, so the encoded one is used.
  EXPECT_EQ(content_disposition_filename("attachment; filename=a.txt; filename*=UTF-8''b.txt"), "a.txt");
  EXPECT_EQ(content_disposition_filename("attachment; filename=\"\"; filename*=UTF-8''b.txt"), "b.txt");
  EXPECT_EQ(content_disposition_filename("inline"), std::nullopt);
  // An escape cut off by the end of the text is kept as it stands, while a complete but invalid
  // one, or bytes that are not UTF-8, give no name at all. The query decoder tested further down
  // differs: it keeps such text.
  EXPECT_EQ(percent_decode_name("a%2"), "a%2");
  EXPECT_EQ(percent_decode_name("a%zz"), std::nullopt);
  EXPECT_EQ(percent_decode_name("%FF"), std::nullopt);

  // A name in the query comes before the path's: the fifth URL decodes to "attachment;
  // filename=x.zip" and gives x.zip although its path ends in a.bin. A path without an extension
  // gives no name, and neither does the mp4 one.
  const std::pair<std::string, std::optional<std::string>> urls[] = {
      {"https://h.test/files/report.pdf", "report.pdf"},
      {"https://h.test/media/out.mp4", std::nullopt},
      {"https://h.test/", std::nullopt},
      {"https://h.test/readme", std::nullopt},
      {"https://h.test/p/a.bin?response-content-disposition=attachment%3B%20filename%3Dx.zip", "x.zip"},
      {"https://h.test/p?filename=plain%20name.txt", "plain name.txt"},
      {"not a url", std::nullopt},
  };
  for (const auto& [url, want] : urls) EXPECT_EQ(download_name_from_url(url), want) << url;
}

TEST(DownloadNames, ObjectStorageHosts) {
  // The second host has a capital S3 and no known provider's domain, so the match ignores case and
  // goes by the label inside the host name.
  for (const char* h : {"bucket.s3.amazonaws.com", "x.S3.eu.example", "d1.cloudfront.net", "a.r2.cloudflarestorage.com",
                        "acct.blob.core.windows.net", "storage.googleapis.com"})
    EXPECT_TRUE(is_object_storage_host(h)) << h;
  EXPECT_FALSE(is_object_storage_host("files.example.com"));
}

// The set of keys belongs to the process and not to a shell, so whatever a test marks it must
// release, or later tests in the same run find the key taken or the set full.
TEST_F(DownloadsTest, InFlightKeysOncePerKeyAndCapped) {
  std::atomic<int> added{0};
  std::vector<std::thread> racers;
  // Eight threads mark the same key at once; if the check and the insertion were separate steps,
  // more than one could be told that it added the key.
  for (int i = 0; i < 8; ++i)
    racers.emplace_back([&] { added += mark_download_in_flight("race-key") == InFlightMark::Added ? 1 : 0; });
  for (auto& t : racers) t.join();
  EXPECT_EQ(added.load(), 1);
  std::vector<std::string> keys = {"race-key"};
  // The race's winner still holds one place, so the filling starts from one key and stops exactly
  // at the cap. The next new key is then told Full, and the same key is accepted once places are
  // free.
  while (keys.size() < kMaxDownloadsInFlight) {
    keys.push_back(unique_in_flight_key("fill:"));
    ASSERT_EQ(mark_download_in_flight(keys.back()), InFlightMark::Added);
  }
  EXPECT_EQ(mark_download_in_flight("one-more"), InFlightMark::Full);
  for (const auto& k : keys) release_download_in_flight(k);
  EXPECT_EQ(mark_download_in_flight("one-more"), InFlightMark::Added);
  release_download_in_flight("one-more");
}

platform::UriResponse ask(const std::shared_ptr<platform::Shell>& shell, const std::string& method, const std::string& uri,
                          const std::string& body = {}, const std::string& label = kLabel) {
  // The responder writes to a local through a reference, so the handler has to answer before it
  // returns. A missing answer fails the EXPECT and yields an empty response, which lets the
  // caller's own checks run on.
  platform::UriRequest r;
  r.webview_label = label;
  r.method = method;
  r.uri = uri;
  r.body = body;
  std::optional<platform::UriResponse> answer;
  handle_sbdl_request(shell, r, [&](platform::UriResponse resp) { answer = std::move(resp); });
  EXPECT_TRUE(answer.has_value());
  return answer.value_or(platform::UriResponse{});
}

TEST_F(DownloadsTest, SchemeRepliesAndCors) {
  auto options = ask(shell_, "OPTIONS", "sbdl://localhost/url");
  EXPECT_EQ(options.status, 204);
  EXPECT_TRUE(options.body.empty());
  EXPECT_FALSE(options.headers.contains("Content-Type"));
  // The count together with the four names checked below pins the preflight's headers exactly: an
  // added header fails here, a missing or changed one there.
  EXPECT_EQ(options.headers.size(), 4u);
  EXPECT_EQ(options.headers["Access-Control-Allow-Origin"], kSbdlAllowedOrigin);
  EXPECT_NE(options.headers["Access-Control-Allow-Origin"], "*");
  EXPECT_EQ(options.headers["Access-Control-Allow-Methods"], "POST, OPTIONS, GET");
  EXPECT_EQ(options.headers["Access-Control-Allow-Headers"], "Content-Type, X-Zivo-Filename, X-Zivo-Label, Content-Length");
  EXPECT_EQ(options.headers["Access-Control-Max-Age"], "86400");

  auto put = ask(shell_, "PUT", "sbdl://localhost/url");
  EXPECT_EQ(put.status, 405);
  EXPECT_EQ(put.body, R"({"ok":false,"error":"method"})");
  EXPECT_EQ(put.headers["Content-Type"], "application/json; charset=utf-8");
  EXPECT_EQ(ask(shell_, "GET", "sbdl://localhost/ping").body, R"({"ok":true,"pong":true})");
  // The reply acknowledges the request before its content is judged: an empty URL, and the length
  // "x" on the next line, are still answered as queued. The check at the end shows that neither
  // started a download.
  EXPECT_EQ(ask(shell_, "GET", "sbdl://localhost/url?u=").body, R"({"ok":true,"queued":"url"})");
  EXPECT_EQ(ask(shell_, "GET", "sbdl://localhost/already?id=1&len=x").body, R"({"ok":true,"queued":"blob"})");
  EXPECT_EQ(ask(shell_, "POST", "sbdl://localhost/save?name=a.txt").status, 400);
  EXPECT_TRUE(events().empty());
}

TEST(SbdlQuery, DecodingTable) {
  // Keys are case-sensitive, the first of two equal keys wins, and a key without "=" gives an
  // empty value where an absent key gives none. Text whose escapes are invalid or not UTF-8 keeps
  // them as written, but its plus signs still become spaces: "100%zz+x" gives "100%zz x".
  struct Case {
    const char* uri;
    const char* key;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"sbdl://localhost/url?a=1+2%2B3", "a", "1 2+3"},
      {"sbdl://localhost/url?a=100%zz+x", "a", "100%zz x"},
      {"sbdl://localhost/url?a=first&a=second", "a", "first"},
      {"sbdl://localhost/url?A=up&a=low", "a", "low"},
      {"sbdl://localhost/url?flag&b=2", "flag", ""},
      {"sbdl://localhost/url?a=50%", "a", "50%"},
      {"sbdl://localhost/url?a=%C3%A9", "a", "é"},
      {"sbdl://localhost/url?a=%FF+b", "a", "%FF b"},
      {"sbdl://localhost/url?b=1", "a", std::nullopt},
      {"sbdl://localhost/url", "a", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(sbdl_query_param(c.uri, c.key), c.want) << c.uri;
}

// A server whose /hold answers only once released.
struct HeldServer {
  // These three come before the server because its handler uses them: they exist before the first
  // request can arrive and are destroyed after the server.
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  FakeUpstream server{[this](const UpstreamRequest&, const FakeUpstream::Send& send) {
    std::unique_lock<std::mutex> g(mu);
    // The request itself is not looked at, so each one is held. The limit of 20 s ends the wait
    // even if nothing releases it, and the 404 is sent either way.
    cv.wait_for(g, 20s, [&] { return released; });
    send(FakeUpstream::response(404, "text/plain", "gone"));
  }};
  void release() {
    std::lock_guard<std::mutex> g(mu);
    released = true;
    cv.notify_all();
  }
  // Runs before the server member is destroyed, so a handler still waiting is woken and does not
  // hold up the shutdown when a test leaves early.
  ~HeldServer() { release(); }
};

TEST_F(DownloadsTest, SameUrlWithAnotherQueryIsRefusedWhileInFlight) {
  HeldServer held;
  EXPECT_TRUE(shell_->create_webview({.label = "resource-browser-b", .window = "main", .url = "https://example.test/"}).has_value());
  const std::string url = held.server.base() + "/file.bin";
  // The label in the query is ignored: the requesting webview's label is the download's.
  ask(shell_, "GET", "sbdl://localhost/url?label=main&name=a.bin&u=" + url + "%3Fsig%3D1");
  ask(shell_, "GET", "sbdl://localhost/url?name=a.bin&u=" + url + "%3Fsig%3D2");
  ask(shell_, "GET", "sbdl://localhost/url?name=a.bin&u=" + url + "%3Fsig%3D3", {}, "resource-browser-b");
  auto requested = wait_events(2);
  ASSERT_EQ(requested.size(), 2u);
  EXPECT_EQ(requested[0]["label"], kLabel);
  // The event carries the full URL with its query, although the key does not.
  EXPECT_EQ(requested[0]["url"], url + "?sig=1");
  EXPECT_EQ(requested[1]["label"], "resource-browser-b");
  held.release();
  // Four in total: a "requested" and a final event for each of the two accepted downloads. The
  // refused one adds none, and the server's 404 makes the others fail.
  auto all = wait_events(4);
  ASSERT_EQ(all.size(), 4u);
  expect_six_keys(all);
  EXPECT_EQ(all[2]["success"], false);
  // Finished: the same URL may start again.
  EXPECT_EQ(mark_download_in_flight("url:" + std::string(kLabel) + ":" + url), InFlightMark::Added);
  release_download_in_flight("url:" + std::string(kLabel) + ":" + url);
}

TEST_F(DownloadsTest, TitleMarkersTable) {
  // The URL marker is split at its first bar after the prefix, so later bars belong to the URL. In
  // the blob marker the third field runs to the end: "|7|12|my|name.txt" is id 7, length 12 and
  // the name "my|name.txt", whose bar is then replaced by an underscore. An empty id, a negative
  // length or a missing bar after the prefix queues nothing.
  struct Case {
    std::string title;
    bool queued;
    std::string url_or_name;  // what the "requested" event carries
  };
  const Case cases[] = {
      {"__ZIVO_DL_URL__a.txt|http://127.0.0.1:9/a|b", true, "http://127.0.0.1:9/a|b"},
      {"__ZIVO_DL_URL__|only-a-name", false, ""},
      {"__ZIVO_DL_URL__|x.bin|HTTPS://127.0.0.1:9/x", false, ""},
      {"__ZIVO_SBDL__|7|12|my|name.txt", true, "blob-download:my_name.txt"},
      {"__ZIVO_SBDL__|8|12", true, "blob-download:download.bin"},
      {"__ZIVO_SBDL__7|12|n.txt", false, ""},
      {"__ZIVO_SBDL__||12|n.txt", false, ""},
      {"__ZIVO_SBDL__|9|-3|n.txt", false, ""},
      {"An ordinary title", false, ""},
  };
  size_t seen = 0;
  for (const auto& c : cases) {
    shell_->page_title_changed(kLabel, c.title);
    // A row that should be ignored is not checked at once: an event it caused by mistake would
    // take the next queued row's place in the list, or show up in the final count.
    if (!c.queued) continue;
    // The page answers no chunk, so each blob pull ends quickly; the URL download fails to connect.
    auto got = wait_events(seen + 2);
    ASSERT_GE(got.size(), seen + 2) << c.title;
    EXPECT_EQ(got[seen]["phase"], "requested") << c.title;
    EXPECT_EQ(got[seen]["url"], c.url_or_name) << c.title;
    seen += 2;
  }
  // The last rows queue nothing, so there is no event to wait for; the pause gives a wrongly
  // started download time to show itself before the count.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(events().size(), seen);
}

// Short limits, so that a transfer that hangs fails its test within seconds; the other options
// keep their defaults.
HttpDownloadOptions quick_options() {
  HttpDownloadOptions o;
  o.connect_timeout = 5s;
  o.total_timeout = 10s;
  return o;
}

struct WorkerServer {
  FakeUpstream server{[this](const UpstreamRequest& req, const FakeUpstream::Send& send) {
    const std::string& t = req.target;
    if (t.starts_with("/hop/")) {
      // The number after the five characters of "/hop/" goes up by one at each redirect, so the
      // chain has no end and the worker's own limit has to stop it.
      const int n = std::stoi(t.substr(5));
      send("HTTP/1.1 302 Found\r\nLocation: /hop/" + std::to_string(n + 1) + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    } else if (t == "/noloc") {
      send("HTTP/1.1 302 Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    } else if (t == "/huge") {
      // Announces a length but sends no body, so the refusal can rest on the header alone.
      send("HTTP/1.1 200 OK\r\nContent-Length: 1572864001\r\nConnection: close\r\n\r\n");
    } else if (t == "/start") {
      send("HTTP/1.1 302 Found\r\nLocation: /files/real.pdf\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    } else if (t == "/files/real.pdf") {
      send("HTTP/1.1 200 OK\r\nContent-Disposition: attachment; filename*=UTF-8''na%C3%AFve.txt\r\n"
           "Content-Length: 5\r\nConnection: close\r\n\r\nhello");
    } else if (t == "/away") {
      send("HTTP/1.1 302 Found\r\nLocation: " + other_base + "/files/x.bin\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    } else if (t == "/empty") {
      send(FakeUpstream::response(200, "text/plain", ""));
    } else {
      send(FakeUpstream::response(404, "text/plain", "nope"));
    }
  }};
  // Set by the test before it asks for /away, the one path that reads it.
  std::string other_base;
};

TEST_F(DownloadsTest, WorkerFailuresNeverOpenTheDialog) {
  WorkerServer w;
  const std::string base = w.server.base();
  struct Case {
    std::string path;
    std::string error;
  };
  const Case cases[] = {
      {"/hop/0", "too many redirects"},
      {"/noloc", "HTTP 302 Found without Location"},
      {"/missing", "HTTP 404 Not Found at hop 0"},
      {"/huge", "too large: 1572864001 bytes"},
  };
  for (const auto& c : cases) {
    // Calls the worker directly, without a job, a key or events: it returns when the transfer is
    // over and its error text can be compared whole.
    auto r = http_download_to_file(*shell_, base + c.path, "download.bin", kLabel, std::nullopt, quick_options());
    ASSERT_FALSE(r.has_value()) << c.path;
    EXPECT_EQ(r.error(), c.error);
  }
  // Seven redirects are followed; the eighth response fails.
  size_t hops = 0;
  // All the cases share one server, so the requests for the other paths are left out of the count.
  // Eight means /hop/0 to /hop/7.
  for (const auto& req : w.server.requests()) hops += req.target.starts_with("/hop/") ? 1 : 0;
  EXPECT_EQ(hops, 8u);
  EXPECT_FALSE(dialog_opened());
}

TEST_F(DownloadsTest, WorkerSavesWithCookiesLookedUpPerHop) {
  WorkerServer other;
  WorkerServer w;
  w.other_base = "http://localhost:" + std::to_string(other.server.port());
  // Each cookie has a name, a value, a host, a path and a Secure flag. One matches everywhere on
  // the first server, one is Secure, one applies below /files alone and one belongs to the
  // redirect's other host.
  shell_->set_webview_cookies(kLabel, {{"sid", "abc", "127.0.0.1", "/", false},
                                       {"tok", "secret", "127.0.0.1", "/", true},
                                       {"files", "f1", "127.0.0.1", "/files", false},
                                       {"there", "x", "localhost", "/", false}});
  fs::create_directories(out_dir());
  // The folder "sub" does not exist yet, so the save has to create it.
  shell_->queue_dialog_answer(std::vector<std::string>{(out_dir() / "sub" / "saved.txt").string()});
  const std::string start = w.server.base() + "/start";
  HttpDownloadJob job{shell_, kLabel, start, "download.bin", "url:test:start", collect_download_cookies(*shell_, kLabel, start)};
  // The job is run without the queueing step that would normally mark its key, so the test marks
  // it. For the same reason no "requested" event is published, and one event is expected instead
  // of two.
  ASSERT_EQ(mark_download_in_flight(job.inflight_key), InFlightMark::Added);
  run_http_download_job(job, quick_options());
  // The job runs on this thread and has ended by now, so the events are read without waiting.
  auto got = events();
  ASSERT_EQ(got.size(), 1u);
  expect_six_keys(got);
  EXPECT_EQ(got[0]["phase"], "finished");
  EXPECT_EQ(got[0]["success"], true);
  EXPECT_EQ(got[0]["fileName"], "saved.txt");
  EXPECT_EQ(read_file(out_dir() / "sub" / "saved.txt"), "hello");
  EXPECT_FALSE(fs::exists(out_dir() / "sub" / "saved.txt.part"));
  // The dialog came after the headers, with the name the response gave.
  bool named = false;
  // The response's name has to win over both the job's fallback, download.bin, and the redirected
  // URL's own real.pdf.
  for (const auto& op : shell_->operations()) named = named || op.find("(naïve.txt)") != std::string::npos;
  EXPECT_TRUE(named);
  auto reqs = w.server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].header("cookie"), "sid=abc");  // the Secure cookie never goes over http
  EXPECT_EQ(reqs[1].header("cookie"), "sid=abc; files=f1");  // looked up again for the redirect's path
  EXPECT_EQ(reqs[0].header("user-agent"), kDownloadUserAgent);
  EXPECT_EQ(reqs[0].header("accept"), "*/*");
  // Only the saved file joined the path scope, not its folder.
  const auto files = allowed_path_files();
  // Compared in canonical form, because the temporary folder may itself be reached through a link.
  EXPECT_NE(std::find(files.begin(), files.end(), fs::canonical(out_dir() / "sub" / "saved.txt")), files.end());
  const auto roots = allowed_path_roots();
  EXPECT_EQ(std::find(roots.begin(), roots.end(), fs::canonical(out_dir() / "sub")), roots.end());

  // A redirect to another host carries no cookie, even one the store holds for that host.
  EXPECT_EQ(mark_download_in_flight("url:test:away"), InFlightMark::Added);
  // The job is handed a cookie for its first host, and the store has one for localhost; the check
  // below shows that neither reaches the second server. That server answers the path with 404,
  // hence the failed event.
  run_http_download_job({shell_, kLabel, w.server.base() + "/away", "x.bin", "url:test:away", std::string("sid=abc")},
                        quick_options());
  auto away = other.server.requests();
  ASSERT_EQ(away.size(), 1u);
  EXPECT_FALSE(away[0].has_header("cookie"));
  EXPECT_EQ(events().back()["success"], false);
}

// A page that holds one payload and answers the chunk scripts from it, counting them.
struct ScriptedPage {
  std::string payload;
  std::atomic<int> chunk_evals{0};
  std::atomic<int> deletes{0};
  std::optional<std::string> first_answer;  // replaces the first chunk's answer
  void install(platform::Shell& shell) {
    // The host keeps a pointer to this page, so the page has to outlive any pull that still
    // evaluates scripts; the tests wait for a pull's final event before the page goes out of
    // scope.
    shell.set_page_script_host([this](const std::string&, const std::string& script, platform::ScriptResponder respond) {
      static const std::regex range(R"(substring\((\d+),(\d+)\))");
      std::smatch m;
      if (std::regex_search(script, m, range)) {
        const int n = chunk_evals++;
        // The replacement is sent raw, while a normal chunk is sent as a quoted JSON string. A
        // test can thus answer with a bare null or with nothing at all.
        if (n == 0 && first_answer) return respond(*first_answer);
        const size_t a = std::stoull(m[1]), b = std::stoull(m[2]);
        return respond(Json(payload.substr(a, b - a)).dump());
      }
      // Counts the scripts that drop the page's copy of the data. Scripts that ask for no range
      // get an empty answer.
      if (script.find("delete window.__zivoSbdlData") != std::string::npos) ++deletes;
      respond("");
    });
  }
};

std::string base64_of(const std::string& bytes) {
  static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap round for inputs shorter than two bytes.
  // "hello" takes one round, "hel" to "aGVs", and leaves "lo" for the last branch, which gives
  // "bG8=".
  for (; i + 2 < bytes.size(); i += 3) {
    // The casts to uint8_t keep bytes above 0x7F from being sign-extended and spoiling the bits of
    // their neighbours.
    const uint32_t n = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8) | uint8_t(bytes[i + 2]);
    out += {t[n >> 18], t[(n >> 12) & 63], t[(n >> 6) & 63], t[n & 63]};
  }
  if (bytes.size() - i == 1) {
    const uint32_t n = uint8_t(bytes[i]) << 16;
    out += {t[n >> 18], t[(n >> 12) & 63], '=', '='};
  } else if (bytes.size() - i == 2) {
    const uint32_t n = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8);
    out += {t[n >> 18], t[(n >> 12) & 63], t[(n >> 6) & 63], '='};
  }
  return out;
}

TEST_F(DownloadsTest, BlobPullAcrossTwoChunksIsSaved) {
  // 393,217 bytes give 524,292 base64 characters: the second chunk holds the last four.
  std::string bytes(393217, '\0');
  // The pattern runs through all 256 byte values, zero included, before it repeats, so the
  // comparison at the end covers binary data and not just text.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + 3);
  ScriptedPage page;
  page.payload = base64_of(bytes);
  ASSERT_GT(page.payload.size(), kBlobChunkChars);
  page.install(*shell_);
  fs::create_directories(out_dir());
  shell_->queue_dialog_answer(std::vector<std::string>{(out_dir() / "blob.bin").string()});
  queue_blob_pull(shell_, kLabel, "3", page.payload.size(), "clip.mp4");
  auto got = wait_events(2);
  ASSERT_EQ(got.size(), 2u);
  expect_six_keys(got);
  EXPECT_EQ(got[0]["url"], "blob-download:clip.mp4");
  EXPECT_EQ(got[0]["success"], nullptr);
  // The first event names the file that the page offered, the last one the file that the user
  // chose in the dialog.
  EXPECT_EQ(got[1]["url"], "download:blob.bin");
  EXPECT_EQ(got[1]["success"], true);
  EXPECT_EQ(page.chunk_evals.load(), 2);
  // The page is told once, after both chunks, to let go of its data.
  EXPECT_EQ(page.deletes.load(), 1);
  EXPECT_EQ(read_file(out_dir() / "blob.bin"), bytes);
  EXPECT_TRUE(fs::is_empty(side_browser_staging_dir()));
}

// Names that fit the file system (up to 255 bytes) are staged and saved whatever the staging prefix and
// suffix add, on both roads.
TEST_F(DownloadsTest, LongNamesThatFitAreStagedAndSaved) {
  fs::create_directories(out_dir());
  for (size_t len : {200u, 234u, 250u, 255u}) {
    SCOPED_TRACE(len);
    // The extension takes four bytes and the é two, so the name is exactly `len` bytes long: for
    // 255 that is 249 letters, then the é and ".mp4".
    const std::string name = std::string(len - 4 - 2, 'n') + "\xC3\xA9.mp4";  // a two-byte character near the end
    ScriptedPage page;
    page.payload = base64_of("clip bytes");
    page.install(*shell_);
    const fs::path target = out_dir() / ("blob-" + std::to_string(len) + ".bin");
    shell_->queue_dialog_answer(std::vector<std::string>{target.string()});
    // The events of earlier rounds stay in the list, so each round counts from where it starts.
    const size_t seen = events().size();
    queue_blob_pull(shell_, kLabel, "3", page.payload.size(), name);
    auto got = wait_events(seen + 2);
    ASSERT_EQ(got.size(), seen + 2);
    EXPECT_EQ(got[seen + 1]["success"], true) << got[seen + 1].dump();
    EXPECT_EQ(read_file(target), "clip bytes");

    platform::NativeDownload req{platform::NativeDownload::Kind::Requested, "https://h.test/long" + std::to_string(len),
                                 (home_.home() / "Downloads" / name).string()};
    // The handler writes the staging path back into the request's destination, which is why `req`
    // is read again below.
    EXPECT_TRUE(shell_->webview_download(kLabel, req));
    const fs::path staged(req.destination);
    // The staging prefix makes the longest names too long for the file system, so the name has to
    // be shortened while its extension is kept. Writing the file proves that the system really
    // takes the result.
    EXPECT_LE(staged.filename().string().size(), 255u);
    EXPECT_TRUE(staged.filename().string().ends_with(".mp4")) << staged;
    write_file(staged, "native bytes");
    EXPECT_TRUE(fs::is_regular_file(staged)) << "the staging name does not fit";
    // No Finished follows for this download, so the test removes the staged file itself.
    fs::remove(staged);
  }
}

TEST_F(DownloadsTest, BlobPullChunkCountsAndFailures) {
  {
    // 524,289 characters take two evaluations (the text is not base64: it fails after the last chunk).
    ScriptedPage page;
    // One character more than a full chunk: the first evaluation takes 0 to 524288 and the second
    // the single character left. A length that is not a multiple of four cannot be complete
    // base64.
    page.payload = std::string(524289, 'A');
    page.install(*shell_);
    queue_blob_pull(shell_, kLabel, "1", page.payload.size(), "a.bin");
    auto got = wait_events(2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(page.chunk_evals.load(), 2);
    EXPECT_EQ(got[1]["success"], false);
  }
  {
    ScriptedPage page;
    page.payload = std::string(600000, 'A');
    // A null in place of the first chunk ends the pull there, though the page holds more than one
    // chunk. The log names the range asked for and how the raw answer began.
    page.first_answer = "null";
    page.install(*shell_);
    LogCapture logs;
    queue_blob_pull(shell_, kLabel, "2", page.payload.size(), "b.bin");
    auto got = wait_events(4);
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[3]["success"], false);
    EXPECT_TRUE(logs.contains("empty chunk at 0..524288 (raw starts null)"));
  }
  {
    // The largest announced length is accepted and nothing is reserved for it up front.
    ScriptedPage page;
    page.first_answer = "";
    page.install(*shell_);
    LogCapture logs;
    queue_blob_pull(shell_, kLabel, "4", kMaxBlobBase64Chars, "c.bin");
    auto got = wait_events(6);
    ASSERT_EQ(got.size(), 6u);
    // The "requested" event shows that the largest length was accepted; the pull then fails on the
    // empty answer. One character more, or a length of zero, is dropped below without any event.
    EXPECT_EQ(got[4]["phase"], "requested");
    EXPECT_TRUE(logs.contains("empty chunk at 0..524288 (raw starts )"));
    queue_blob_pull(shell_, kLabel, "5", kMaxBlobBase64Chars + 1, "d.bin");
    queue_blob_pull(shell_, kLabel, "6", 0, "e.bin");
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(events().size(), 6u);
  }
  EXPECT_FALSE(dialog_opened());
}

TEST(Base64Stream, CanonicalOnly) {
  struct Case {
    std::vector<std::string> pieces;
    std::optional<std::string> want;
  };
  // Pieces need not be multiples of four characters, and white space is accepted at the outer ends
  // but not inside. In "aGVsbG9=" the 9 stands for 61, binary 111101, whose last two bits belong
  // to no byte and must be zero; the 8 of the valid form is 60, binary 111100.
  const Case cases[] = {
      {{"aGVsbG8="}, "hello"},
      {{" aGVs", "bG8=\n"}, "hello"},
      {{"aGV", "sbG8", "="}, "hello"},
      {{"aGVsbG9="}, std::nullopt},  // unused bits set
      {{"aGVsbG8"}, std::nullopt},
      {{"aG=s", "bG8="}, std::nullopt},
      {{"aGVs bG8="}, std::nullopt},
  };
  for (const auto& c : cases) {
    Base64StreamDecoder d;
    std::string out;
    Status st;
    // The flag is true for the last piece alone, where missing padding can be told from text still
    // to come. The loop stops at the first error, so that a later piece cannot hide it.
    for (size_t i = 0; i < c.pieces.size() && st; ++i) st = d.feed(c.pieces[i], i + 1 == c.pieces.size(), out);
    if (c.want) {
      ASSERT_TRUE(st.has_value()) << st.error();
      EXPECT_EQ(out, *c.want);
    } else {
      EXPECT_FALSE(st.has_value()) << c.pieces[0];
    }
  }
}

TEST_F(DownloadsTest, NativeDownloadIsStagedThenSaved) {
  platform::NativeDownload req{platform::NativeDownload::Kind::Requested, "https://h.test/r?x=1",
                               (home_.home() / "Downloads" / "report.pdf").string()};
  EXPECT_TRUE(shell_->webview_download(kLabel, req));
  const fs::path staged(req.destination);
  EXPECT_EQ(staged.parent_path(), app_home_dir() / "cache" / "side-browser-downloads");
  EXPECT_TRUE(std::regex_match(staged.filename().string(), std::regex(R"(\d+-\d+-report\.pdf)"))) << staged;
  write_file(staged, "pdf bytes");
  fs::create_directories(out_dir());
  shell_->queue_dialog_answer(std::vector<std::string>{(out_dir() / "new" / "kept.pdf").string()});
  // Carries neither a destination nor a path: the URL alone leads back to the file staged for the
  // request.
  platform::NativeDownload done{platform::NativeDownload::Kind::Finished, req.url, "", std::nullopt, true};
  EXPECT_TRUE(shell_->webview_download(kLabel, done));
  auto got = events();
  ASSERT_EQ(got.size(), 2u);
  expect_six_keys(got);
  EXPECT_EQ(got[0]["fileName"], "report.pdf");
  EXPECT_EQ(got[1]["success"], true);
  EXPECT_EQ(got[1]["fileName"], "kept.pdf");
  EXPECT_EQ(read_file(out_dir() / "new" / "kept.pdf"), "pdf bytes");
  EXPECT_FALSE(fs::exists(staged));
  bool offered = false;
  for (const auto& op : shell_->operations()) offered = offered || op.starts_with("dialog.save Save file / 保存文件 (report.pdf)");
  EXPECT_TRUE(offered);

  // Without an entry the name comes from the staging name; a dismissed dialog deletes the file.
  const fs::path orphan = side_browser_staging_dir() / "1700000000000-3-my-file-final.pdf";
  write_file(orphan, "x");
  platform::NativeDownload other{platform::NativeDownload::Kind::Finished, "https://h.test/none", "", orphan.string(), true};
  // The one queued answer was used by the save above, so this dialog is dismissed.
  EXPECT_TRUE(shell_->webview_download(kLabel, other));
  EXPECT_EQ(events().back()["phase"], "cancelled");
  EXPECT_EQ(events().back()["fileName"], "my-file-final.pdf");
  EXPECT_FALSE(fs::exists(orphan));

  // A failed download never opens the dialog.
  auto dialogs = [&] {
    size_t n = 0;
    for (const auto& op : shell_->operations()) n += op.starts_with("dialog.save") ? 1 : 0;
    return n;
  };
  const size_t before = dialogs();
  platform::NativeDownload failed{platform::NativeDownload::Kind::Finished, "https://h.test/f", "", std::nullopt, false};
  EXPECT_TRUE(shell_->webview_download(kLabel, failed));
  // With no entry, destination or path there is nothing to take a name from, so the event falls
  // back to "download".
  EXPECT_EQ(events().back()["fileName"], "download");
  EXPECT_EQ(dialogs(), before);
}

}  // namespace
}  // namespace morvet
