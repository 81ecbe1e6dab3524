// The shell's built-in operations behind the grant: which windows and pages may run them, directly and
// over the real bridge socket.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "app_config/shell_grant.hpp"
#include "core/paths.hpp"
#include "platform/bridge.hpp"
#include "platform/invoke.hpp"
#include "platform/shell.hpp"
#include "shell/definition_wiring.hpp"
#include "support/temp_home.hpp"

namespace morvet {
namespace {

using namespace morvet::test;

// Gives each test a fresh shell that holds the real grant, four hidden windows and one remote page
// inside "main". "main" and "session-abc" have labels the grant covers; "Main" and "other" do not,
// so the same operation can be tried from both kinds.
class BuiltinOperationsTest : public HomeTest {
 protected:
  void SetUp() override {
    (void)ensure_app_home();
    shell_ = std::make_shared<platform::Shell>(app_home_dir());
    // Without this authority the shell refuses even granted operations, as the bare shell in a
    // later test shows.
    shell_->set_operation_authority(operation_authority_of(std::make_shared<const ShellGrant>(build_shell_grant())));
    for (const char* label : {"main", "session-abc", "Main", "other"}) {
      platform::WindowConfig c;
      c.label = label;
      // Windows start hidden so that a visible one proves window:show ran, and a hidden one proves
      // a refusal had no effect.
      c.visible = false;
      ASSERT_TRUE(shell_->create_window(c));
    }
    // A side-browser page: a remote page shown inside the main window.
    platform::WebviewConfig side;
    side.label = "side-browser-1";
    side.window = "main";
    side.url = "https://example.com/page";
    ASSERT_TRUE(shell_->create_webview(side));
  }
  // Claims the application's own origin each time. A refusal seen through this helper therefore
  // comes from the window label, the operation or the shell's own record of the webview, not from
  // the claimed origin.
  Result<Json> run(const std::string& op, const std::string& window, const Json& args = Json::object(),
                   const std::string& webview = {}) {
    return shell_->invoke_builtin(op, args, Invocation{window, webview, std::string(kAppOrigin)});
  }
  std::shared_ptr<platform::Shell> shell_;
};

TEST_F(BuiltinOperationsTest, GrantedWindowsOnly) {
  struct Case {
    std::string op;
    std::string window;
    bool ok;
  };
  // The order matters for the checks after the loop: "main" and "session-abc" are shown first, so
  // the later refused window:hide calls would leave a trace if they ran.
  const std::vector<Case> cases = {
      {"window:show", "main", true},          {"window:show", "session-abc", true},
      {"window:set_title", "main", true},     {"window:show", "Main", false},
      {"window:show", "other", false},        {"window:hide", "main", false},
      {"window:hide", "session-abc", false},  {"process:exit", "main", false},
      {"autostart:enable", "main", false},    {"autostart:is_enabled", "session-abc", false},
      {"updater:install", "main", false},     {"updater:download_and_install", "main", false},
  };
  for (const auto& c : cases) {
    auto r = run(c.op, c.window, c.op == "window:set_title" ? Json{{"title", "T"}} : Json::object());
    EXPECT_EQ(static_cast<bool>(r), c.ok) << c.op << " from " << c.window << ": " << (r ? "" : r.error());
    if (!r) {
      // A refusal has to name the operation, so that the caller can tell which call was turned
      // down.
      EXPECT_NE(r.error().find(c.op), std::string::npos) << r.error();
    }
  }
  // Refusals are checked by their effects too: both granted windows are still visible after
  // window:hide, "Main" was never shown, no exit was requested and no autostart entry was written.
  EXPECT_TRUE(shell_->window("main")->visible);
  EXPECT_TRUE(shell_->window("session-abc")->visible);
  EXPECT_FALSE(shell_->window("Main")->visible);
  EXPECT_EQ(shell_->window("main")->title, "T");
  EXPECT_FALSE(shell_->exit_requested());
  EXPECT_FALSE(fs::exists(shell_->autostart_entry_path()));

  // Granted, but the shell has no such operation: not the refusal.
  auto devtools = run("webview:internal_toggle_devtools", "main");
  ASSERT_FALSE(devtools);
  EXPECT_EQ(devtools.error(), command_not_found_text("webview:internal_toggle_devtools"));
}

TEST_F(BuiltinOperationsTest, RemotePagesAndAShellWithoutGrant) {
  // The shell's record of a foreign page wins over the claimed origin; a claimed foreign origin holds too.
  auto r = run("window:show", "main", Json::object(), "side-browser-1");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("window:show"), std::string::npos);
  // Each test gets its own fixture, so "main" is still hidden here unless the refused call had
  // run.
  EXPECT_FALSE(shell_->window("main")->visible);
  EXPECT_FALSE(run("event:emit", "main", Json{{"event", "x"}}, "side-browser-1"));
  // This call names no webview, so the claimed origin alone decides: a foreign one is refused even
  // from "main".
  EXPECT_FALSE(shell_->invoke_builtin("app:version", Json::object(), Invocation{"main", "", "sbdl://localhost"}));
  EXPECT_FALSE(
      shell_->invoke_builtin("app:version", Json::object(), Invocation{"session-zzz", "", "https://evil.example"}));
  // No window "session-zzz" was created; the label pattern is enough for the grant. With an empty
  // origin the call passes, which shows that the refusal just above came from the foreign origin
  // and not from the label.
  EXPECT_TRUE(shell_->invoke_builtin("app:version", Json::object(), Invocation{"session-zzz", "", ""}));

  // This shell never receives an operation authority. The default must be refusal, even for "main"
  // and an operation the real grant allows.
  platform::Shell bare(app_home_dir());
  platform::WindowConfig c;
  c.label = "main";
  ASSERT_TRUE(bare.create_window(c));
  EXPECT_FALSE(bare.invoke_builtin("window:show", Json::object(), Invocation{"main", "", ""}));
}

// An address that names another host is no page of ours, however it is written; a relative address of
// the embedded front-end is.
TEST_F(BuiltinOperationsTest, ANetworkPathAddressIsAForeignPage) {
  // Leading blanks and tabs inside the address are dropped before it is judged, so
  // "/\t/evil.example/x" becomes "//evil.example". Backslashes count as slashes for finding the
  // host but stay as written in the origin. An address without a scheme or host belongs to the
  // application.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"index.html#/session/a", std::string(kAppOrigin)},
      {"https://example.com/page", "https://example.com"},
      {"about:blank", "about:"},
      {"//evil.example/x", "//evil.example"},
      {"\\\\evil.example\\x", "\\\\evil.example"},
      {"/\\evil.example", "/\\evil.example"},
      {" \t//evil.example", "//evil.example"},
      {"/\t/evil.example/x", "//evil.example"},
  };
  for (const auto& [url, origin] : cases) EXPECT_EQ(page_origin(url), origin) << url;

  platform::WebviewConfig side;
  side.label = "side-browser-2";
  side.window = "main";
  side.url = "//evil.example/x";
  ASSERT_TRUE(shell_->create_webview(side));
  // The helper claims the application's origin, yet the address recorded when the webview was
  // created makes this a foreign page.
  EXPECT_FALSE(run("window:show", "main", Json::object(), "side-browser-2"));
  EXPECT_FALSE(shell_->window("main")->visible);
}

// One raw client of the bridge socket.
class BridgePeer {
 public:
  // A constructor cannot return a failure, so the outcome is kept for connected(), which the test
  // asserts before the first request. If socket() fails, connect() on the descriptor -1 fails as
  // well.
  explicit BridgePeer(const fs::path& sock) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // The structure is zeroed and the copy stops one byte short of the end, so the path stays
    // zero-terminated.
    std::strncpy(a.sun_path, sock.c_str(), sizeof(a.sun_path) - 1);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~BridgePeer() { ::close(fd_); }
  bool connected() const { return connected_; }
  // Sends one request and returns the reply carrying its id, skipping events.
  std::optional<Json> ask(Json request) {
    const Json id = request["id"];
    // The bridge speaks one JSON value per line. dump() escapes line breaks inside strings, so the
    // added newline is the sole one.
    const std::string line = request.dump() + "\n";
    // MSG_NOSIGNAL turns a closed connection into a failed send instead of a SIGPIPE that would
    // end the test process. A partial send counts as a failure.
    if (::send(fd_, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) return std::nullopt;
    for (;;) {
      // Buffered lines are used up before waiting on the socket: one recv may bring several
      // messages, or half of one.
      const size_t nl = buf_.find('\n');
      if (nl != std::string::npos) {
        Json msg = Json::parse(buf_.substr(0, nl));
        buf_.erase(0, nl + 1);
        if (msg.contains("id") && msg["id"] == id) return msg;
        continue;
      }
      pollfd p{fd_, POLLIN, 0};
      // The limit of 5000 ms applies to each wait, not to the whole call, so skipped events start
      // it again.
      if (::poll(&p, 1, 5000) <= 0) return std::nullopt;
      char tmp[4096];
      const ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
      if (n <= 0) return std::nullopt;
      buf_.append(tmp, static_cast<size_t>(n));
    }
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  // Bytes received but not yet consumed; they outlive one ask() so that a line split across calls
  // is not lost.
  std::string buf_;
};

// The application's side of the bridge, with a single command. It answers before returning true;
// for another name it returns false without touching the reply.
class PingInvoker : public CommandInvoker {
 public:
  bool invoke(InvokeRequest request, InvokeReply reply) const override {
    if (request.command != "ping") return false;
    reply(Json("pong"));
    return true;
  }
};

TEST_F(BuiltinOperationsTest, OverTheBridge) {
  const std::string key(64, 'g');
  const fs::path sock = home_.app_home() / "bridge.sock";
  // The last argument runs each task at once on the calling thread, so no event loop is needed.
  auto bridge = platform::start_bridge(sock, key, shell_, std::make_shared<PingInvoker>(),
                                       [](std::function<void()> task) { task(); });
  ASSERT_TRUE(bridge) << bridge.error();
  BridgePeer peer(sock);
  ASSERT_TRUE(peer.connected());
  struct Case {
    Json request;
    std::optional<Json> result;  // nullopt: an error naming `names`
    std::string names;
  };
  const std::vector<Case> cases = {
      {{{"builtin", "window:show"}, {"window", "session-abc"}}, Json(nullptr), ""},
      {{{"builtin", "window:hide"}, {"window", "main"}}, std::nullopt, "window:hide"},
      {{{"builtin", "process:exit"}, {"window", "main"}}, std::nullopt, "process:exit"},
      {{{"builtin", "window:show"}, {"window", "Main"}}, std::nullopt, "window:show"},
      {{{"builtin", "window:show"}, {"window", "main"}, {"webview", "side-browser-1"}}, std::nullopt, "window:show"},
      // The application's own commands run from any window of its own pages, never from a remote page.
      {{{"invoke", "ping"}, {"window", "other"}}, Json("pong"), ""},
      {{{"invoke", "ping"}, {"window", "main"}, {"webview", "side-browser-1"}}, std::nullopt, "ping"},
  };
  int id = 1;
  for (const auto& c : cases) {
    Json req = c.request;
    // A new id for each request keeps ask() from taking an earlier reply for this one.
    req["id"] = id++;
    req["key"] = key;
    auto reply = peer.ask(req);
    ASSERT_TRUE(reply) << c.request.dump();
    if (c.result) {
      // A successful window:show replies with null, so a missing result needs a default that
      // differs from null.
      EXPECT_EQ(reply->value("result", Json("<none>")), *c.result) << reply->dump();
    } else {
      ASSERT_TRUE(reply->contains("error")) << reply->dump();
      EXPECT_NE((*reply)["error"].get<std::string>().find(c.names), std::string::npos) << reply->dump();
    }
  }
  EXPECT_TRUE(shell_->window("session-abc")->visible);
  EXPECT_FALSE(shell_->exit_requested());
  (*bridge)->stop(100);
}

}  // namespace
}  // namespace morvet
