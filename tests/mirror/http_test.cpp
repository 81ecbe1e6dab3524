// The mirror's web server: routes, the token check, its log lines, and the front-end files.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "mirror/http.hpp"
#include "fixture.hpp"

namespace morvet {
namespace {

namespace fs = std::filesystem;

using test::LogCapture;
using test::mirror_http;

// Tests the mirror's HTTP side at two levels: real requests over loopback against a started host,
// and direct calls to the router, the limiter, the file server and the path helpers. This fixture
// starts a host without a tunnel, while a second one registers a fake tunnel so that clients are
// told apart by a header. Wrong tokens are counted, so the order of requests within a test
// matters: the first kMaxFailures refusals are 401, later ones 429, and the right token is
// answered throughout. A LogCapture has to exist before the requests whose log lines it checks.
class MirrorRoutesTest : public test::MirrorHostTest {
 protected:
  void SetUp() override { start(); }
};

TEST_F(MirrorRoutesTest, HealthAndMethods) {
  auto ok = mirror_http(port(), "GET", token_path("api/health"));
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.headers["content-type"], "application/json");
  EXPECT_EQ(ok.body, R"({"ok":true})");
  // HEAD takes the same route as GET and gives the same status and type, with an empty body.
  auto head = mirror_http(port(), "HEAD", token_path("api/health"));
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.headers["content-type"], "application/json");
  EXPECT_EQ(head.body, "");

  auto post = mirror_http(port(), "POST", token_path("api/health"));
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(post.headers["allow"], "GET,HEAD");
  // The token is checked before the method: a POST with a wrong token gets 401, where the right
  // token got 405.
  EXPECT_EQ(mirror_http(port(), "POST", "/t/" + std::string(43, 'x') + "/api/health").status, 401);
}

TEST_F(MirrorRoutesTest, BadTokensAreRefusedAndRedacted) {
  const std::string t = token();
  std::string last_changed = t;
  // Makes the token wrong by exactly one character: a final 'A' becomes 'B', and another final
  // character becomes 'A'.
  last_changed.back() = last_changed.back() == 'A' ? 'B' : 'A';
  std::string encoded = t;
  // Percent-encodes the first character, for example 'a' to %61. The result would decode to the
  // right token and is still refused, so the token has to appear in the path exactly as issued.
  encoded.replace(0, 1, fmt::format("%{:02X}", static_cast<unsigned char>(t[0])));
  LogCapture logs;
  // With the two requests after the loop this makes six refusals, all expected as 401, so the test
  // relies on kMaxFailures being at least six.
  for (const std::string& bad : {last_changed, t.substr(0, 20), t + "x", encoded}) {
    auto r = mirror_http(port(), "GET", "/t/" + bad + "/api/health");
    EXPECT_EQ(r.status, 401) << bad;
    EXPECT_EQ(r.body, "Unauthorized");
    EXPECT_EQ(r.headers["content-type"], "text/plain; charset=utf-8");
  }
  EXPECT_EQ(mirror_http(port(), "GET", "/t/" + last_changed + "/index.html").status, 401);
  EXPECT_EQ(mirror_http(port(), "GET", "/t/" + last_changed).status, 401);
  EXPECT_TRUE(logs.contains("mirror auth rejected: bad token path=/t/<redacted>/api/health"));
  EXPECT_TRUE(logs.contains("mirror auth rejected: bad token path=/t/<redacted>/index.html"));
  // A path that ends with the token, without a slash, is logged with a slash after the redacted
  // part.
  EXPECT_TRUE(logs.contains("mirror auth rejected: bad token path=/t/<redacted>/"));
  for (const auto& line : logs.messages()) {
    // Searches for the first 20 characters because the altered and the shortened token would slip
    // past a search for the whole one.
    EXPECT_EQ(line.find(t.substr(0, 20)), std::string::npos) << line;
  }
}

TEST_F(MirrorRoutesTest, PathsOutsideTheTableAre401WithoutALogLine) {
  LogCapture logs;
  // An empty token, as in /t/ or /t//api/health, does not count as a wrong one: the path is
  // refused like an unknown route and leaves no auth line in the log.
  for (const char* path : {"/", "/t/", "/favicon.ico", "/assets/", "/t//api/health", "/other/x"}) {
    auto r = mirror_http(port(), "GET", path);
    EXPECT_EQ(r.status, 401) << path;
    EXPECT_EQ(r.body, "Unauthorized") << path;
  }
  // An unknown path is refused before the method is looked at, so DELETE gives 401 and not 405.
  EXPECT_EQ(mirror_http(port(), "DELETE", "/").status, 401);
  for (const auto& line : logs.messages()) EXPECT_EQ(line.find("mirror auth"), std::string::npos) << line;
}

TEST_F(MirrorRoutesTest, RepeatedBadTokensAreRateLimitedButTheRightTokenPasses) {
  LogCapture logs;
  // Uses up the allowed failures. The next wrong token is the first to get 429.
  for (size_t i = 0; i < MirrorAuthLimiter::kMaxFailures; ++i)
    ASSERT_EQ(mirror_http(port(), "GET", "/t/nope/api/health").status, 401);
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(mirror_http(port(), "GET", "/t/nope/api/health").status, 429);
    // The right token is answered between the refusals but does not clear the count: the wrong
    // token of the next round gets 429 again.
    EXPECT_EQ(mirror_http(port(), "GET", token_path("api/health")).status, 200);
  }
  EXPECT_TRUE(logs.contains("mirror auth rejected: too many bad tokens path=/t/<redacted>/api/health"));
}

// Refused requests of long, token-like paths: the log keeps a short prefix of each path, never the
// token, and the right token is still answered.
TEST_F(MirrorRoutesTest, AFloodOfLongBadTokensLogsOnlyShortPrefixes) {
  // Repeats "a=" 1800 times to reach 3600 characters, so a path logged in full could not be
  // missed.
  std::string a_equals;
  while (a_equals.size() < 3600) a_equals += "a=";
  LogCapture logs;
  // Goes five past the limit so that the log lines of both refusals, 401 and 429, are held to the
  // same length.
  for (size_t i = 0; i < MirrorAuthLimiter::kMaxFailures + 5; ++i) {
    const int status = mirror_http(port(), "GET", "/t/" + a_equals + "/" + a_equals).status;
    ASSERT_TRUE(status == 401 || status == 429) << status;
  }
  EXPECT_EQ(mirror_http(port(), "GET", token_path("api/health")).status, 200);
  size_t refused = 0;
  for (const auto& line : logs.messages()) {
    const size_t at = line.find("mirror auth rejected");
    if (at == std::string::npos) continue;
    ++refused;
    const size_t path = line.find(" path=", at);
    ASSERT_NE(path, std::string::npos) << line;
    // The 6 is the length of " path=". The path is the last thing on the line, so what remains
    // after it is the logged path, which may have at most 48 characters.
    EXPECT_LE(line.size() - path - 6, 48u) << line.substr(0, 200);
    EXPECT_EQ(line.find("a=a=a=a=a=a=a=a=a=a=a=a=a=a=a=a=a=a=a=a=a=a=a=a="), std::string::npos);
  }
  // Exactly one log line belongs to each refusal, also once the limit is passed.
  EXPECT_EQ(refused, MirrorAuthLimiter::kMaxFailures + 5);
}

// Without a tunnel nothing in front of the server names clients: a local peer's cf-connecting-ip is
// its own invention and buys it no fresh count.
TEST_F(MirrorRoutesTest, ALocalPeerCannotNameItselfAnotherClient) {
  for (size_t i = 0; i < MirrorAuthLimiter::kMaxFailures; ++i)
    ASSERT_EQ(mirror_http(port(), "GET", "/t/nope/api/health", {{"cf-connecting-ip", fmt::format("203.0.113.{}", i)}}).status,
              401);
  // A name not used before is refused at once, and so is a request without the header: both fall
  // under the count already used up.
  EXPECT_EQ(mirror_http(port(), "GET", "/t/nope/api/health", {{"cf-connecting-ip", "198.51.100.7"}}).status, 429);
  EXPECT_EQ(mirror_http(port(), "GET", "/t/nope/api/health").status, 429);
}

// Behind a registered tunnel every request comes from loopback and cloudflared names the client.
class MirrorBehindTunnelTest : public test::MirrorHostTest {
 protected:
  // The tunnel starter must be in place before start(), so the host is made here; start() then
  // uses it instead of making another.
  void SetUp() override {
    options_.no_tunnel = false;
    host_ = std::make_shared<MirrorHost>(options_);
    // Reports success with a fixed URL and launches nothing, which is enough for the host to reach
    // Live with a tunnel registered.
    host_->tunnel_starter = [](uint16_t, TunnelCancel&) -> Result<MirrorTunnelStart> {
      return MirrorTunnelStart{TunnelAdapter{"host_binary", nullptr, {}, {}, {}}, "https://a.example.com"};
    };
    ASSERT_EQ(start().phase, MirrorPhase::Live);
  }
  // Sends a wrong token in the name of the given client: 401 while that client has failures left,
  // 429 once it has none.
  int wrong_from(const std::string& client) {
    return mirror_http(port(), "GET", "/t/nope/api/health", {{"cf-connecting-ip", client}}).status;
  }
};

TEST_F(MirrorBehindTunnelTest, EachTunnelClientHasItsOwnCount) {
  for (size_t i = 0; i < MirrorAuthLimiter::kMaxFailures; ++i) ASSERT_EQ(wrong_from("2001:db8::1"), 401);
  EXPECT_EQ(wrong_from("2001:db8::1"), 429);
  EXPECT_EQ(wrong_from("2001:0DB8:0::0001"), 429);  // the same address written otherwise
  // The limit holds back wrong tokens only, so a client over it still gets in with the right one.
  EXPECT_EQ(mirror_http(port(), "GET", token_path("api/health"), {{"cf-connecting-ip", "2001:db8::1"}}).status, 200);
  EXPECT_EQ(wrong_from("203.0.113.9"), 401);
  // Without the header the request is not counted under the client that is over the limit, so it
  // is an ordinary 401.
  EXPECT_EQ(mirror_http(port(), "GET", "/t/nope/api/health").status, 401);
}

TEST(MirrorAuthLimiter, EntriesLeaveWithTheWindowAndTheTableHasACap) {
  using Limiter = MirrorAuthLimiter;
  Limiter limiter;
  // The limiter takes the time as an argument, so the test can step past the window without
  // sleeping.
  const auto t0 = Limiter::Clock::now();
  for (size_t i = 0; i < Limiter::kMaxClients + 1000; ++i) limiter.failed(fmt::format("198.51.100.{}", i), t0);
  EXPECT_EQ(limiter.tracked(t0), Limiter::kMaxClients);
  // All failures carry the time t0 and so expire together: the table is still full one second
  // before the window ends and empty one second after.
  EXPECT_EQ(limiter.tracked(t0 + Limiter::kWindow - std::chrono::seconds(1)), Limiter::kMaxClients);
  EXPECT_EQ(limiter.tracked(t0 + Limiter::kWindow + std::chrono::seconds(1)), 0u);
}

// A full table neither lets a client push its own entry out to start afresh, nor holds back the
// clients that have an entry.
TEST(MirrorAuthLimiter, AFullTableNeitherResetsNorLocksOut) {
  using Limiter = MirrorAuthLimiter;
  Limiter limiter;
  const auto t0 = Limiter::Clock::now();
  // failed() records a failure and tells whether the client is now over the limit: false for the
  // first kMaxFailures calls, true for the next.
  for (size_t i = 0; i < Limiter::kMaxFailures; ++i) ASSERT_FALSE(limiter.failed("attacker", t0));
  EXPECT_TRUE(limiter.failed("attacker", t0));
  // Fills the remaining places with c0, c1 and so on, one failure each. The loop asks tracked()
  // because the client above already holds a place.
  for (size_t i = 0; limiter.tracked(t0) < Limiter::kMaxClients; ++i) limiter.failed(fmt::format("c{}", i), t0);
  // These find no free place and add to the shared count. The newcomer check below needs that
  // count to be used up, so kMaxFailures must not exceed 100.
  for (size_t i = 0; i < 100; ++i) limiter.failed(fmt::format("fresh{}", i), t0);
  EXPECT_TRUE(limiter.failed("attacker", t0));
  // c1 got its entry while there was room and has only its second failure here; the newcomers'
  // failures are not added to it.
  EXPECT_FALSE(limiter.failed("c1", t0));
  // Newcomers to a full table share one count.
  EXPECT_TRUE(limiter.failed("another newcomer", t0));
  // The window slides on: once it has passed, everyone starts again.
  const auto later = t0 + Limiter::kWindow + std::chrono::seconds(1);
  EXPECT_FALSE(limiter.failed("attacker", later));
  EXPECT_FALSE(limiter.failed("another newcomer", later));
}

// Every answer, whatever route or status, keeps the token out of Referer headers and out of frames.
TEST_F(MirrorRoutesTest, EveryAnswerCarriesTheSafetyHeaders) {
  test::write_file(dist() / "logo.png", "PNG");
  test::write_file(dist() / "assets" / "x.js", "x");
  // The headers of a WebSocket handshake. With them the /ws request gets as far as the client
  // limit and is answered 503; without them the same path gives 426.
  const std::map<std::string, std::string> upgrade = {{"connection", "Upgrade"},
                                                      {"upgrade", "websocket"},
                                                      {"sec-websocket-version", "13"},
                                                      {"sec-websocket-key", "dGhlIHNhbXBsZSBub25jZQ=="}};
  auto keep = ws();  // the only place once the limit is 1
  ASSERT_TRUE(keep);
  // The client may see its handshake finished before the server has counted it. This waits up to 5
  // seconds (500 times 10 ms), since the 503 case needs the one place to be taken.
  for (int i = 0; i < 500 && host_->shared->clients.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  mirror_set_max_clients(*host_, 1);
  struct Case {
    const char* method;
    std::string target;
    std::map<std::string, std::string> headers;
    int status;
  };
  // dist holds no index.html in this test, so the entry page is the placeholder, which also
  // answers 200.
  std::vector<Case> cases = {
      {"GET", token_path("api/health"), {}, 200},       {"HEAD", token_path("api/health"), {}, 200},
      {"GET", token_path(), {}, 200},                   {"GET", token_path("logo.png"), {}, 200},
      {"GET", "/assets/x.js", {}, 200},                 {"GET", token_path("missing.js"), {}, 404},
      {"GET", "/", {}, 401},                            {"POST", token_path("api/health"), {}, 405},
      {"GET", token_path("ws"), {}, 426},               {"GET", token_path("ws"), upgrade, 503}};
  // Adds kMaxFailures + 1 requests, the last of which gets 429. The earlier 401 for "/" uses up no
  // failure, as that path names no token; if it did, the 429 would come one request sooner.
  for (size_t i = 0; i <= MirrorAuthLimiter::kMaxFailures; ++i)
    cases.push_back({"GET", "/t/nope/", {}, i < MirrorAuthLimiter::kMaxFailures ? 401 : 429});
  for (const Case& c : cases) {
    auto r = mirror_http(port(), c.method, c.target, c.headers);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(r.headers["referrer-policy"], "no-referrer") << c.status << " " << c.target;
    EXPECT_EQ(r.headers["x-content-type-options"], "nosniff") << c.status << " " << c.target;
    EXPECT_EQ(r.headers["x-frame-options"], "DENY") << c.status << " " << c.target;
    // The entry page sets window.__MIRROR__ in an inline script, which a policy without an
    // allowance for inline scripts would block.
    EXPECT_EQ(r.headers.count("content-security-policy"), 0u);
  }
}

TEST_F(MirrorRoutesTest, EntryPageRewriteAndPlaceholder) {
  LogCapture logs;
  // dist exists but has no index.html yet, so the host answers with its placeholder, which carries
  // the same token script and base tag as a real page.
  auto placeholder = mirror_http(port(), "GET", token_path());
  EXPECT_EQ(placeholder.status, 200);
  const std::string t = token();
  EXPECT_EQ(placeholder.body, "<!doctype html><html><head><meta charset=\"utf-8\"><title>Zivo Mirror</title>\n"
                              "<script>window.__MIRROR__={token:\"" + t + "\",protocol:1};</script>\n"
                              "<base href=\"/t/" + t + "/\">\n"
                              "</head><body><p>Mirror host online (dist not found). Build UI or set ZIVO_MIRROR_DIST.</p></body></html>");
  EXPECT_EQ(placeholder.headers["cache-control"], "no-cache, no-store, must-revalidate");
  EXPECT_TRUE(logs.contains("mirror: cannot read index.html — is dist built? set ZIVO_MIRROR_DIST"));

  // Written while the host is running: the next request must serve it, so an earlier failure to
  // read the file is not remembered.
  test::write_file(dist() / "index.html",
                   "<html><head><script type=\"module\" src=\"/assets/index-4f2a.js\"></script>"
                   "<link href=\"/assets/a.css\"><a href=\"//cdn\"></a></head><body></body></html>");
  // Paths in src and href that begin with a slash get the token prefix: /assets/a.css becomes
  // /t/<token>/assets/a.css. The leading slash alone decides, so //cdn becomes /t/<token>//cdn.
  const std::string want = "<html><head>\n<script>window.__MIRROR__={token:\"" + t +
                           "\",protocol:1};</script>\n    <base href=\"/t/" + t + "/\">" +
                           "<script type=\"module\" src=\"/t/" + t + "/assets/index-4f2a.js\"></script><link href=\"/t/" + t +
                           "/assets/a.css\"><a href=\"/t/" + t + "//cdn\"></a></head><body></body></html>";
  // The form without a trailing slash is served directly and not redirected; the base tag makes
  // relative links resolve under the token path there too.
  for (const std::string& path : {token_path(), "/t/" + t, token_path("index.html")}) {
    auto r = mirror_http(port(), "GET", path, {{"user-agent", "Phone/1.0"}});
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_EQ(r.headers["content-type"], "text/html; charset=utf-8");
    EXPECT_EQ(r.body, want) << path;
  }
  EXPECT_TRUE(logs.contains("mirror: authenticated HTML session ua=Phone/1.0"));
}

// The routes of a server whose host has no running mirror (as after a stop, while the server drains).
TEST(MirrorRouter, AStoppedHostRefusesEveryRoute) {
  test::TempDir d;
  test::write_file(d.path() / "assets" / "x.js", "x");
  auto host = std::make_shared<MirrorHost>(MirrorHostOptions{});
  net::HttpHandler route = build_mirror_router(MirrorHttpState{d.path().string(), host});
  // Calls the router with no server in between and blocks until it hands over a reply. The shared
  // promise keeps the callback copyable and lets it run after route() has returned.
  auto answer = [&](const std::string& path) {
    net::HttpRequest req;
    req.method = "GET";
    req.path = req.target = path;
    req.remote_address = "127.0.0.1";
    auto p = std::make_shared<std::promise<net::HttpReply>>();
    auto f = p->get_future();
    route(req, [p](net::HttpReply r) { p->set_value(std::move(r)); });
    return f.get().response;
  };
  LogCapture logs;
  // x.js does exist in the folder, so its 401 shows that the asset route without a token also
  // depends on a running mirror.
  for (const char* path : {"/assets/x.js", "/t/abc/api/health", "/t/abc/", "/t/abc/assets/x.js"}) {
    auto r = answer(path);
    EXPECT_EQ(r.status, 401) << path;
    EXPECT_EQ(r.body, "Unauthorized") << path;
  }
  EXPECT_TRUE(logs.contains("mirror auth rejected: host not running path=/t/<redacted>/api/health"));
}

TEST(MirrorIndexRewrite, HeadForms) {
  const std::string block = "<script>window.__MIRROR__={token:\"T\",protocol:1};</script>\n    <base href=\"/t/T/\">";
  // The block goes after the complete opening head tag, attributes included.
  EXPECT_EQ(rewrite_mirror_index("<html lang=\"en\"><head lang=\"en\"><x>", "T"),
            "<html lang=\"en\"><head lang=\"en\">\n" + block + "<x>");
  // Without a head the block is put in front of the text, and paths are still rewritten. An
  // opening "<head" that lacks its closing bracket is handled as no head.
  EXPECT_EQ(rewrite_mirror_index("<p src=\"/a\">", "T"), block + "\n<p src=\"/t/T/a\">");
  EXPECT_EQ(rewrite_mirror_index("<head", "T"), block + "\n<head");
}

TEST_F(MirrorRoutesTest, FilesUnderTheTokenPathAndAssets) {
  fs::create_directories(dist() / "assets" / "sub");
  test::write_file(dist() / "assets" / "index-4f2a.js", "console.log(1)");
  test::write_file(dist() / "logo.png", "PNG");
  test::write_file(dist() / "README", "r");
  test::write_file(dist() / "a..b.js", "x");
  test::TempDir outside;
  test::write_file(outside.path() / "secret.txt", "s");
  // Both links lie inside dist, and their targets decide: leak.txt leads out of the folder and
  // must give 404, while alias.png leads to a file within it and is served.
  fs::create_symlink(outside.path() / "secret.txt", dist() / "leak.txt");
  fs::create_symlink(dist() / "logo.png", dist() / "alias.png");

  auto js = mirror_http(port(), "GET", token_path("assets/index-4f2a.js"));
  EXPECT_EQ(js.status, 200);
  EXPECT_EQ(js.body, "console.log(1)");
  EXPECT_EQ(js.headers["content-type"], "text/javascript; charset=utf-8");
  // Files under assets may be cached for 31536000 seconds, which is 365 days, and are marked
  // immutable. A changed file therefore needs a new name to reach a browser that holds the old
  // one.
  EXPECT_EQ(js.headers["cache-control"], "public, max-age=31536000, immutable");
  // The asset route outside the token path asks for no token and answers with the same body and
  // caching.
  auto bare = mirror_http(port(), "GET", "/assets/index-4f2a.js");
  EXPECT_EQ(bare.status, 200);
  EXPECT_EQ(bare.body, js.body);
  EXPECT_EQ(bare.headers["cache-control"], js.headers["cache-control"]);

  auto png = mirror_http(port(), "GET", token_path("logo.png"));
  EXPECT_EQ(png.headers["content-type"], "image/png");
  EXPECT_EQ(png.headers.count("cache-control"), 0u);
  EXPECT_EQ(mirror_http(port(), "GET", token_path("alias.png")).status, 200);
  EXPECT_EQ(mirror_http(port(), "GET", token_path("README")).headers["content-type"], "application/octet-stream");

  // These all end in the same 404: unknown api names, folders, a name with two dots even inside a
  // word (a..b.js), the link out of dist, a missing file, and paths with an escaped ".." or
  // backslash.
  for (const char* rest : {"api/other", "api/", "assets/", "assets/sub", "a..b.js", "leak.txt", "missing.js",
                                  "%2e%2e/x", "assets%5Cindex-4f2a.js"}) {
    auto r = mirror_http(port(), "GET", token_path(rest));
    EXPECT_EQ(r.status, 404) << rest;
    EXPECT_EQ(r.body, "Not Found") << rest;
  }
  // logo.png exists, so this path would find it if the dot segment were simply resolved.
  EXPECT_EQ(mirror_http(port(), "GET", "/assets/../logo.png").status, 404);

  // Read while the host still runs, since port() needs a status that holds a port.
  const uint16_t p = port();
  stop_mirror_host(*host_);
  auto after = mirror_http(p, "GET", "/assets/index-4f2a.js");
  // The stopped server may already refuse the connection, which sets error. If it still answers
  // while it drains, the answer must be 401.
  if (after.error.empty()) {
    EXPECT_EQ(after.status, 401);
  }
}

TEST(MirrorDistFile, RefusalsAndTypes) {
  test::TempDir d;
  test::write_file(d.path() / "a.JS", "x");
  EXPECT_EQ(serve_dist_file(d.path().string(), "a.JS").headers[0].second, "text/javascript; charset=utf-8");
  // Refused by their form: a parent segment, an absolute path, a backslash and an empty path.
  for (const char* rel : {"../a.JS", "/a.JS", "x\\a.JS", ""}) EXPECT_EQ(serve_dist_file(d.path().string(), rel).status, 404) << rel;
  struct Case {
    const char* path;
    const char* type;
  };
  // Only the last extension of the final path part counts, in either case. .env is a name without
  // an extension, dir.d/file takes nothing from its folder, and a.tar.gz is looked up by gz, which
  // falls back to the default type.
  for (const Case& c : std::vector<Case>{{"x/.env", "application/octet-stream"},
                                         {"README", "application/octet-stream"},
                                         {"a.WOFF2", "font/woff2"},
                                         {"a.map", "application/json"},
                                         {"a.jpeg", "image/jpeg"},
                                         {"dir.d/file", "application/octet-stream"},
                                         {"x/..", "application/octet-stream"},
                                         {"a.tar.gz", "application/octet-stream"}})
    EXPECT_EQ(mirror_mime_type(c.path), c.type) << c.path;
}

TEST(MirrorPaths, RestRedactionAndUserAgent) {
  // The rest is what follows the token and its slash. A missing slash gives the same empty rest,
  // while a path that is not under /t/ gives nullopt.
  EXPECT_EQ(token_path_rest("/t/abc/assets/x.js"), std::optional<std::string>("assets/x.js"));
  EXPECT_EQ(token_path_rest("/t/abc/"), std::optional<std::string>(""));
  EXPECT_EQ(token_path_rest("/t/abc"), std::optional<std::string>(""));
  EXPECT_EQ(token_path_rest("/x/abc/"), std::nullopt);
  EXPECT_EQ(redact_mirror_path("/t/secret/index.html"), "/t/<redacted>/index.html");
  // The slash and 200 letters make 201 characters, cut to 120.
  EXPECT_EQ(redact_mirror_path("/" + std::string(200, 'a')).size(), 120u);
  EXPECT_EQ(mirror_user_agent_summary(std::nullopt), "-");
  EXPECT_EQ(mirror_user_agent_summary("a\tb"), "a\tb");
  // One character outside ASCII turns the whole summary into "-", the same as a missing header; a
  // tab is kept.
  EXPECT_EQ(mirror_user_agent_summary("caf\xc3\xa9"), "-");
  EXPECT_EQ(mirror_user_agent_summary(std::string(300, 'u')).size(), 120u);
  // %2B becomes a plus sign and a bare plus becomes a space, so a%2Bb+c reads "a+b c". The outer
  // result is empty for a query that is refused, such as one with two tokens; the inner one is
  // empty when the query is accepted but names no token.
  EXPECT_EQ(*decode_mirror_ws_query("token=a%2Bb+c&x=1"), std::optional<std::string>("a+b c"));
  EXPECT_FALSE(decode_mirror_ws_query("token=a&token=b"));
  EXPECT_EQ(*decode_mirror_ws_query("x=1"), std::optional<std::string>());
}

}  // namespace
}  // namespace morvet
