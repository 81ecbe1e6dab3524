// The loopback media server over real HTTP: token, origin, routes, query decoding and file answers.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "files/media_server.hpp"
#include "stores/path_scope.hpp"
#include "stores/projects.hpp"
#include "support/path_swapper.hpp"
#include "support/probes.hpp"
#include "support/secret_files.hpp"
#include "support/temp_home.hpp"

namespace morvet {
namespace {

namespace http = boost::beast::http;
using test::write_file;

struct Reply {
  int status = 0;
  std::map<std::string, std::string> headers;
  std::string body;
};

Reply http_call(uint16_t port, http::verb method, const std::string& target, std::map<std::string, std::string> headers = {}) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket sock(io);
  sock.connect({boost::asio::ip::make_address("127.0.0.1"), port});
  http::request<http::empty_body> req(method, target, 11);
  req.set(http::field::host, "127.0.0.1");
  for (auto& [k, v] : headers) req.set(k, v);
  http::write(sock, req);
  boost::beast::flat_buffer buf;
  http::response_parser<http::string_body> parser;
  parser.body_limit(64ull << 20);
  if (method == http::verb::head) parser.skip(true);
  http::read(sock, buf, parser);
  auto res = parser.release();
  Reply r;
  r.status = res.result_int();
  for (const auto& f : res) {
    std::string name(f.name_string());
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    r.headers[name] = std::string(f.value());
  }
  r.body = res.body();
  return r;
}

uint16_t port_of(const MediaEndpoint& ep) {
  return static_cast<uint16_t>(std::stoi(ep.base_url.substr(ep.base_url.rfind(':') + 1)));
}

using test::query_value;

class MediaServerTest : public test::HomeTest {
 protected:
  void SetUp() override {
    auto ep = launch_media_server();
    ASSERT_TRUE(ep) << ep.error();
    ep_ = *ep;
    port_ = port_of(*ep_);
  }
  std::string media(const std::string& path, const std::string& token) {
    return "/v1/media?t=" + query_value(token) + "&p=" + query_value(path);
  }
  std::shared_ptr<MediaEndpoint> ep_;
  uint16_t port_ = 0;
};

TEST_F(MediaServerTest, TokenOriginRoutesAndAnswers) {
  EXPECT_EQ(ep_->token.size(), 32u);
  EXPECT_EQ(ep_->base_url, fmt::format("http://127.0.0.1:{}", port_));
  const auto png = home_.app_home() / "attachments" / "shots" / "a b.png";
  write_file(png, std::string(3 * 1048576, 'x'));
  const std::string good = media(png.string(), ep_->token);

  std::string wrong = ep_->token;
  wrong.back() = wrong.back() == 'A' ? 'B' : 'A';
  struct Case {
    http::verb method;
    std::string target;
    std::map<std::string, std::string> headers;
    int status;
    std::string body;
  } cases[] = {
      {http::verb::get, media(png.string(), wrong), {}, 401, "unauthorized"},
      {http::verb::get, media(png.string(), ep_->token.substr(1)), {}, 401, "unauthorized"},
      {http::verb::get, media("", wrong), {}, 401, "unauthorized"},
      {http::verb::get, media(png.string(), wrong), {{"Origin", "http://127.0.0.1"}}, 403, "origin not allowed"},
      {http::verb::get, media("   ", ep_->token), {}, 400, "missing path"},
      {http::verb::get, media("/etc/passwd", ep_->token), {}, 403, "path not allowed"},
      {http::verb::get, media((home_.app_home() / "attachments" / "gone.png").string(), ep_->token), {}, 404, "file not found"},
      {http::verb::get, media((home_.app_home() / "attachments").string(), ep_->token), {}, 404, "file not found"},
      {http::verb::get, "/v1/health", {}, 200, "ok"},
      {http::verb::get, "/elsewhere", {}, 404, "not found"},
      {http::verb::post, good, {}, 405, ""},
      {http::verb::options, "/v1/health", {}, 405, ""},
      {http::verb::options, "/v1/media", {}, 403, "origin not allowed"},
      {http::verb::options, "/v1/media?x=1", {{"Origin", "http://morvet-gui.localhost"}}, 204, ""},
      {http::verb::get, good, {{"Range", "bytes=5-2"}}, 416, "range not satisfiable"},
  };
  for (const auto& c : cases) {
    auto r = http_call(port_, c.method, c.target, c.headers);
    EXPECT_EQ(r.status, c.status) << c.target;
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body) << c.target;
    }
  }
  EXPECT_EQ(http_call(port_, http::verb::get, "/v1/media?p=/x").body.rfind("Failed to deserialize query string", 0), 0u);
  EXPECT_EQ(http_call(port_, http::verb::get, "/v1/media?t=a&t=b&p=/x").status, 400);

  auto whole = http_call(port_, http::verb::get, good + "&x=1", {{"Origin", "https://morvet-gui.localhost"}});
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body.size(), 3u * 1048576);
  EXPECT_EQ(whole.headers["cache-control"], "private, max-age=604800, immutable");
  EXPECT_EQ(whole.headers["etag"], "W/\"3145728\"");
  EXPECT_EQ(whole.headers["access-control-allow-origin"], "https://morvet-gui.localhost");
  EXPECT_EQ(whole.headers["vary"], "Origin");
  auto dev = http_call(port_, http::verb::get, good, {{"Origin", "https://localhost:1421"}, {"Range", "bytes=0-9"}});
  EXPECT_EQ(dev.status, 206) << "the front-end's development server reads media from every build";
  EXPECT_EQ(dev.headers["access-control-allow-origin"], "https://localhost:1421");
  auto ranged = http_call(port_, http::verb::get, good, {{"Range", "bytes=0-99"}});
  EXPECT_EQ(ranged.status, 206);
  EXPECT_EQ(ranged.headers["cache-control"], "no-cache");
  EXPECT_EQ(ranged.headers.count("etag"), 0u);
  EXPECT_EQ(ranged.headers.count("vary"), 0u);

  const auto video = home_.app_home() / "attachments" / "v.mp4";
  write_file(video, std::string(10 * 1048576, 'v'));
  auto head = http_call(port_, http::verb::head, media(video.string(), ep_->token));
  EXPECT_EQ(head.status, 206);
  EXPECT_EQ(head.headers["content-range"], "bytes 0-2097151/10485760");
  EXPECT_EQ(head.headers["content-length"], "2097152");
  EXPECT_TRUE(head.body.empty());
}

TEST_F(MediaServerTest, QueryDecodingReadsPlusAsSpace) {
  const auto file = home_.app_home() / "attachments" / "a b.png";
  write_file(file, "pic");
  const std::string target = "/v1/media?t=" + ep_->token + "&p=" + query_value((home_.app_home() / "attachments").string()) + "/a+b.png";
  auto r = http_call(port_, http::verb::get, target);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "pic");
  auto q = decode_media_query("t=1&&p=%zz%41&x");
  ASSERT_TRUE(q);
  EXPECT_EQ(q->p, "%zzA");
}

// A raw client: connects at once, sends what it is given, reads what comes until the server closes
// or `patience` passes.
struct RawClient {
  int fd = -1;
  explicit RawClient(uint16_t port) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  ~RawClient() {
    if (fd >= 0) ::close(fd);
  }
  void send_text(const std::string& t) const { (void)::send(fd, t.data(), t.size(), MSG_NOSIGNAL); }
  // What came before the close (or the time ran out: `closed` false).
  std::string read_until_close(std::chrono::seconds patience, bool* closed = nullptr) const {
    timeval tv{static_cast<time_t>(patience.count()), 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string got;
    char buf[4096];
    for (;;) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n > 0) {
        got.append(buf, static_cast<size_t>(n));
        continue;
      }
      if (closed) *closed = n == 0 || errno == ECONNRESET;
      return got;
    }
  }
  // One answer on a kept connection (up to its body "ok").
  std::string health() const {
    send_text("GET /v1/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string got;
    char buf[4096];
    while (got.find("\r\n\r\nok") == std::string::npos) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    return got;
  }
};

class MediaServerLimitsTest : public test::HomeTest {
 protected:
  uint16_t start(MediaServerLimits limits) {
    auto ep = launch_media_server(0, limits);
    EXPECT_TRUE(ep) << ep.error();
    ep_ = *ep;
    return port_of(*ep_);
  }
  std::shared_ptr<MediaEndpoint> ep_;
};

// Connections beyond the cap are closed at once; a freed place is taken again.
TEST_F(MediaServerLimitsTest, ConnectionsBeyondTheCapAreClosed) {
  MediaServerLimits limits;
  limits.max_connections = 3;
  limits.head_timeout = std::chrono::seconds(30);
  const uint16_t port = start(limits);
  std::vector<std::unique_ptr<RawClient>> kept;
  for (int i = 0; i < 3; ++i) {
    kept.push_back(std::make_unique<RawClient>(port));
    EXPECT_NE(kept.back()->health().find("200 OK"), std::string::npos);
  }
  RawClient over(port);
  over.send_text("GET /v1/health HTTP/1.1\r\nHost: x\r\n\r\n");
  bool closed = false;
  EXPECT_EQ(over.read_until_close(std::chrono::seconds(5), &closed), "");
  EXPECT_TRUE(closed);
  kept.front().reset();
  bool served = false;
  for (int i = 0; i < 100 && !served; ++i) {
    RawClient again(port);
    served = again.health().find("200 OK") != std::string::npos;
    if (!served) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(served);
}

// A connection that sends no whole request head in time is dropped; a complete one is answered.
TEST_F(MediaServerLimitsTest, ASilentConnectionIsDropped) {
  MediaServerLimits limits;
  limits.head_timeout = std::chrono::milliseconds(300);
  const uint16_t port = start(limits);
  RawClient silent(port);
  RawClient partial(port);
  partial.send_text("GET /v1/health HTTP/1.1\r\nHost: x\r\n");
  for (const RawClient* c : {&silent, &partial}) {
    bool closed = false;
    EXPECT_EQ(c->read_until_close(std::chrono::seconds(10), &closed), "");
    EXPECT_TRUE(closed);
  }
  RawClient prompt(port);
  EXPECT_NE(prompt.health().find("200 OK"), std::string::npos);
}

// Out of file handles the server waits and retries, logging once, and serves the waiting client after.
TEST_F(MediaServerLimitsTest, OutOfFileHandlesItBacksOffAndRecovers) {
  if (test::kSanitizersNeedDescriptors) GTEST_SKIP() << test::kSanitizersNeedDescriptorsWhy;
  test::LogCapture logs;
  MediaServerLimits limits;
  limits.accept_backoff = std::chrono::milliseconds(20);
  const uint16_t port = start(limits);
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  // The handles are the whole process's: a thread of the runtime that opens a file of its own as it
  // starts (glibc reads the CPU list at a thread's first allocation) may take the one left for the
  // client, or give one back in time for the server's accept, which then takes the client as any other.
  // Then the case did not happen, and it is set up again.
  for (int attempt = 0; attempt < 5; ++attempt) {
    SCOPED_TRACE("attempt " + std::to_string(attempt));
    // Every free descriptor below a tight limit is taken but one, which the client's socket gets.
    rlimit tight = old;
    tight.rlim_cur = std::min<rlim_t>(old.rlim_cur, 512);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    std::vector<int> filler;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) filler.push_back(fd);
    ASSERT_FALSE(filler.empty());
    ::close(filler.back());
    filler.pop_back();
    auto waiting = std::make_unique<RawClient>(port);
    const bool connected = waiting->fd >= 0;
    bool logged = false;
    for (int i = 0; i < 250 && connected && !logged; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      logged = logs.contains("media server accept failed");
    }
    if (logged) std::this_thread::sleep_for(std::chrono::milliseconds(200));  // several back-off rounds
    for (int fd : filler) ::close(fd);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
    if (!connected || !logged) continue;
    size_t lines = 0;
    for (const auto& m : logs.messages()) lines += m.find("media server accept failed") != std::string::npos ? 1 : 0;
    EXPECT_EQ(lines, 1u);
    EXPECT_NE(waiting->health().find("200 OK"), std::string::npos);
    return;
  }
  FAIL() << "the server never met the file-handle limit in five attempts";
}

// Whatever root covers them, the homes' keys, logins and secrets are never served; the trusted
// project's pictures, the app's attachments, thumbnails and posters and its own temporary files are.
TEST_F(MediaServerTest, PrivateFilesAreRefusedAndTheAppsMediaServed) {
  test::ScopedEnv tmp("TMPDIR", (home_.root() / "tmp").string());
  const fs::path app = home_.app_home();
  const fs::path proj = home_.root() / "proj";
  write_file(proj / "pic.png", "p");
  ASSERT_TRUE(upsert_project_by_path(proj.string(), true));
  const fs::path zivo = home_.home() / ".zivo";
  const fs::path morvet = home_.home() / ".morvet";
  // Inside the application home only the shown folders are readable: every secret file any
  // subsystem writes is refused, and so is whatever else lies outside those folders.
  std::vector<fs::path> refused = {app / "projects.json.lock",
                                   app / "settings.json",
                                   app / "logs" / "app.log",
                                   app / "cache" / "Cookies",
                                   app / "sessions" / "s1" / "messages.json",
                                   zivo / "auth.json",
                                   zivo / "config.toml",
                                   zivo / "mcp_credentials.json",
                                   morvet / "auth.json",
                                   morvet / ".morvet.json",
                                   morvet / "config.toml",
                                   morvet / "mcp_credentials.json",
                                   home_.root() / "tmp" / "other-program.png",
                                   home_.root() / "tmp" / "dir" / "x.png",
                                   proj / "link-to-key.png"};
  for (const auto& row : test::app_home_secret_files()) refused.push_back(app / row.path);
  const std::vector<fs::path> served = {
      proj / "pic.png", app / "attachments" / "paste" / "a.png", app / "cache" / "image-thumbs" / "t.png",
      app / "cache" / "video-posters" / "p.jpg", app / "workspaces" / "general" / "chart.png",
      // Named like secrets, but the user's own files in shown folders.
      app / "workspaces" / "general" / "w.lock", app / "workspaces" / "general" / "Cargo.lock",
      app / "workspaces" / "general" / "docs" / "credentials-howto.md", app / "attachments" / "team-secrets.json",
      app / "wallpapers" / "x" / "w.jpg", app / "conjure" / "c.png", app / "audio" / "clip.mp3",
      app / "agent-home" / "generated.png", zivo / "skills" / "s" / "icon.png",
      home_.root() / "tmp" / "morvet-gui-smj-probe" / "x.png"};
  for (const auto& p : refused) write_file(p, "secret");
  for (const auto& p : served) write_file(p, "public");
  fs::remove(proj / "link-to-key.png");
  fs::create_symlink(app / "bridge.key", proj / "link-to-key.png");
  test::ScopedEnv morvet_home("MORVET_HOME", std::nullopt);
  refresh_path_scope_roots();
  for (const auto& p : refused) {
    auto r = http_call(port_, http::verb::get, media(p.string(), ep_->token));
    EXPECT_EQ(r.status, 403) << p;
    EXPECT_EQ(r.body, "path not allowed") << p;
    EXPECT_FALSE(resolve_scoped_path(p.string())) << p;
  }
  for (const auto& p : served) {
    auto r = http_call(port_, http::verb::get, media(p.string(), ep_->token));
    EXPECT_EQ(r.status, 200) << p;
    EXPECT_EQ(r.body, "public") << p;
  }
  // A registered root or file does not open a private file either.
  EXPECT_FALSE(learn_scope_of(app, ScopeLesson{ScopeEntry::Folder, ScopeVouch::User, {}}));
  EXPECT_FALSE(learn_scope_of(app / "bridge.key", ScopeLesson{ScopeEntry::File, ScopeVouch::User, {}}));
  EXPECT_FALSE(path_in_scope(fs::canonical(app / "bridge.key")));
}

// A hard link to a secret file placed in a shown folder is the secret under another name: refused by
// its identity, for every secret file any subsystem writes and for the CLI homes' logins.
TEST_F(MediaServerTest, HardLinksToSecretFilesAreRefused) {
  const fs::path app = home_.app_home();
  const fs::path shown = app / "attachments" / "links";
  fs::create_directories(shown);
  std::vector<fs::path> secrets;
  for (const auto& row : test::app_home_secret_files()) secrets.push_back(app / row.path);
  for (const char* f : {"auth.json", "config.toml"}) secrets.push_back(home_.home() / ".zivo" / f);
  refresh_path_scope_roots();
  int n = 0;
  for (const auto& p : secrets) {
    write_file(p, "SECRET");
    const fs::path link = shown / ("pic-" + std::to_string(n++) + ".png");
    fs::create_hard_link(p, link);
    auto r = http_call(port_, http::verb::get, media(link.string(), ep_->token));
    EXPECT_EQ(r.status, 403) << p;
    EXPECT_EQ(r.body, "path not allowed") << p;
  }
  write_file(shown / "genuine.png", "public");
  EXPECT_EQ(http_call(port_, http::verb::get, media((shown / "genuine.png").string(), ep_->token)).body, "public");
}

// A thread swaps a picture of a shown folder with a link to the bridge key (renameat2 RENAME_EXCHANGE)
// while the token reader serves the picture's name again and again: not one answer carries the key.
TEST_F(MediaServerTest, ALinkSwappedInDuringARequestServesNoPrivateByte) {
  const fs::path app = home_.app_home();
  const fs::path shown = app / "attachments" / "race";
  write_file(shown / "a.png", "public-picture");
  write_file(app / "bridge.key", "KEY-SECRET-BYTES");
  fs::create_symlink(app / "bridge.key", shown / "b.png");
  refresh_path_scope_roots();
  test::PathSwapper swapper(shown / "a.png", shown / "b.png");
  int served = 0, leaked = 0;
  for (int i = 0; i < 1500; ++i) {
    auto r = http_call(port_, http::verb::get, media((shown / "a.png").string(), ep_->token));
    served += r.status == 200 && r.body == "public-picture";
    leaked += r.body.find("KEY-SECRET") != std::string::npos;
  }
  swapper.stop();
  EXPECT_EQ(leaked, 0);
  EXPECT_GT(served, 0);
}

}  // namespace
}  // namespace morvet
