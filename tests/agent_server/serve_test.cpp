// The agent server: capability check, remote and bind rules, masking, start, status, stop and the probe,
// with the fake agent CLI as `agent serve`.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <fstream>

#include "agent_server/serve.hpp"
#include "core/ids.hpp"
#include "stores/settings.hpp"
#include "support/fake_agent.hpp"
#include "support/loopback_listener.hpp"
#include "support/temp_home.hpp"

namespace morvet {
namespace {

using test::FakeAgent;

// Runs the agent server calls against a scripted fake agent CLI and reads back the fake's launch
// records to see what was really started. The ServeTest fixture installs the fake, holds the
// default bind's lock for the test's whole life and stops a server left running at the end. A test
// that starts a server must first script both the help text, which decides what is supported, and
// the serve run itself. The URL, masking and probe tests need neither fixture nor fake, so they
// are plain tests.
constexpr const char* kServeHelp =
    "Usage: zivo agent serve [OPTIONS]\nRun the WebSocket ACP server\n  --bind <BIND>\n  --secret <SECRET>\n"
    "  --remote <URL>\n";

using Listener = test::LoopbackListener;

// A loopback port nobody listens on (taken and released).
std::string free_bind() {
  // The returned string is built before the listener is destroyed, so the caller gets a full
  // address whose port has already been released.
  Listener l;
  return l.addr();
}

// Reads the whole record again on each call, so the result covers the help runs as well as the
// server starts, and callers have to filter by argv. A line that does not parse becomes a
// discarded value instead of an exception and fails is_object(), so it is passed over. A missing
// file gives an empty list.
std::vector<Json> start_records(const FakeAgent& f) {
  std::vector<Json> out;
  std::ifstream in(f.record_path());
  for (std::string line; std::getline(in, line);) {
    Json j = Json::parse(line, nullptr, false);
    if (j.is_object() && j.contains("argv")) out.push_back(j);
  }
  return out;
}

// A stopped server's status probes the default bind, and one test here listens there on purpose. ctest
// runs this folder's tests side by side, each in a process of its own, so the fixture's tests take this
// lock across processes: otherwise a stop read beside that test reports the port open.
class DefaultBindLock {
 public:
  // O_CLOEXEC matters here: a flock belongs to the open file description, so a spawned server that
  // inherited the descriptor would keep the lock after this process closed its own.
  DefaultBindLock()
      : fd_(::open(MORVET_TEST_BINARY_DIR "/serve-default-bind.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
    // Blocks until the other test process lets go. If the open failed there is nothing to lock and
    // the test runs without it.
    if (fd_ >= 0) ::flock(fd_, LOCK_EX);
  }
  ~DefaultBindLock() {
    // Closing the last descriptor releases the lock. The file itself stays, so every process keeps
    // locking the same one.
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor a second time and could drop the lock while the first
  // owner still relies on it.
  DefaultBindLock(const DefaultBindLock&) = delete;
  DefaultBindLock& operator=(const DefaultBindLock&) = delete;

 private:
  int fd_;
};

class ServeTest : public test::HomeTest {
 protected:
  // Being a member, the lock is taken when the fixture is constructed, before the test body, and
  // released after TearDown has stopped the server. Declared before fake_, it is also destroyed
  // after it.
  DefaultBindLock default_bind_;
  void use_cli(const Json& cli) {
    fake_.reset();  // first, so that its environment is restored before the new one is set
    fake_ = test::install_fake_cli(Json{{"version", "zivo 0.2.120"}, {"cli", cli}});
  }
  // Scripts the two runs a start makes: the help text, with every flag present, and the serve run,
  // whose trailing * stands for whatever bind and secret follow.
  void use_server_cli(const Json& serve_run) {
    use_cli(Json{{"agent serve --help", {{"stdout", kServeHelp}}}, {"agent serve --bind *", serve_run}});
  }
  // Runs even when an assertion ended the body early, and while fake_ and the lock still exist, so
  // a hanging fake server does not outlive its test.
  void TearDown() override { (void)serve_stop(); }
  // Null until use_cli runs, so a test must call that before it dereferences this for the records.
  std::unique_ptr<FakeAgent> fake_;
};

// The flags count in either letter case and on stdout or stderr, but the three flags alone are not
// enough, and a help run that exits with 2 is refused even with the full text. Remote support is
// reported only together with serve support: the last two cases list --remote and still expect
// false.
TEST_F(ServeTest, CapabilityFollowsTheHelpText) {
  struct Case {
    Json run;
    bool serve, remote, has_message;
  } cases[] = {
      {{{"stdout", kServeHelp}}, true, true, false},
      {{{"stdout", "usage: agent serve --BIND <addr> --SECRET <s>  (WebSocket ACP)"}}, true, false, false},
      {{{"stderr", "serve: --bind HOST --secret KEY"}}, true, false, false},
      {{{"stdout", "--bind --secret --remote"}}, false, false, true},
      {{{"stdout", kServeHelp}, {"exit", 2}}, false, false, true},
  };
  for (const auto& c : cases) {
    use_cli(Json{{"agent serve --help", c.run}});
    const ServeSupport s = detect_serve_support();
    EXPECT_TRUE(s.cliFound) << c.run.dump();
    EXPECT_EQ(s.supportsServe, c.serve) << c.run.dump();
    EXPECT_EQ(s.supportsRemote, c.remote) << c.run.dump();
    EXPECT_EQ(s.message.has_value(), c.has_message) << c.run.dump();
    // The message explains a refusal, so a supported CLI has none.
    if (c.has_message) {
      EXPECT_TRUE(s.message->starts_with("This Morvet CLI (npm product) does not expose"));
    }
  }
}

TEST_F(ServeTest, CapabilityOfAHangingOrMissingCli) {
  use_cli(Json{{"agent serve --help", {{"hang", true}}}});
  ServeSupport s = detect_serve_support(std::chrono::milliseconds(300));
  // A CLI that hangs was still found; only its support is denied.
  EXPECT_TRUE(s.cliFound);
  EXPECT_FALSE(s.supportsServe);
  EXPECT_EQ(s.message, "morvet command timed out after 8s");

  // The manual path names a file that does not exist in the temporary home. It takes precedence
  // over the fake, which is still installed, so the next detection finds no CLI.
  ASSERT_TRUE(update_settings([&](AppSettings& st) {
    st.manualCliPath = (home_.root() / "no-cli").string();
    return Status{};
  }));
  s = detect_serve_support();
  EXPECT_FALSE(s.cliFound);
  EXPECT_EQ(s.message, "Morvet CLI not found");
  const Json status = build_serve_status(false);
  EXPECT_EQ(status["state"], "error");
  EXPECT_EQ(status["message"], "Morvet CLI not found. Install or set the CLI path under Runtime.");
  // Reads false only while nobody listens on the default bind, which is what the fixture's lock
  // guards among these tests.
  EXPECT_EQ(status["portOpen"], false);
}

// The scheme is matched in either case and http(s) becomes ws(s), while the rest is kept. Query
// names are compared whole and without case: "tokens" passes, "Token" is refused, and so is a key
// that comes second, after "a=1". The bytes C2 A0 are a UTF-8 no-break space, so whitespace here
// means more than ASCII.
TEST(ServeRules, RemoteUrls) {
  struct Case {
    const char* in;
    const char* out;  // nullptr: refused with `error`
    const char* error;
  } cases[] = {
      {"HTTPS://h:1/ws", "wss://h:1/ws", nullptr},
      {"http://h:1/ws", "ws://h:1/ws", nullptr},
      {"wss://h/ws?tokens=1", "wss://h/ws?tokens=1", nullptr},
      {"wss://h/ws?Token=1", nullptr, "invalid serve --remote URL: do not include secrets in the URL query"},
      {"ws://h/ws?a=1&SERVER-KEY=x", nullptr, "invalid serve --remote URL: do not include secrets in the URL query"},
      {"ftp://h/ws", nullptr, "invalid serve --remote URL (expected ws:// or wss://): ftp://h/ws"},
      {"wss:///ws", nullptr, "invalid serve --remote URL (empty host): wss:///ws"},
      {"wss://h\xC2\xA0x/ws", nullptr, "invalid serve --remote URL (whitespace not allowed)"},
  };
  // Exactly one of out and error is set in a row, and out decides which branch checks it.
  for (const auto& c : cases) {
    auto r = normalize_serve_remote(c.in);
    if (c.out) {
      ASSERT_TRUE(r.has_value()) << c.in << ": " << r.error();
      EXPECT_EQ(*r, c.out);
    } else {
      ASSERT_FALSE(r.has_value()) << c.in;
      EXPECT_EQ(r.error(), c.error);
    }
  }
  EXPECT_EQ(normalize_serve_remote(std::string_view("ws://h\0x", 8)).error(), "invalid serve --remote URL");
}

// Whitespace is trimmed before masking, so a blank secret masks to nothing. A secret of four
// characters shows none of them, since its last four would be all of it; eight characters show the
// last four.
TEST(ServeRules, SecretsAndTokens) {
  EXPECT_EQ(mask_secret(""), "");
  EXPECT_EQ(mask_secret("   "), "");
  EXPECT_EQ(mask_secret("abcd"), "••••");
  EXPECT_EQ(mask_secret("abcdefgh"), "••••efgh");
  EXPECT_EQ(mask_secret("  abcdefgh \n"), "••••efgh");
  EXPECT_EQ(masked_connection_cli("127.0.0.1:2419", "abcdefgh"), "morvet --remote ws://127.0.0.1:2419/ws --secret ••••efgh");
  const std::string a = random_url_token(), b = random_url_token();
  EXPECT_NE(a, b);
  for (const auto& t : {a, b}) {
    EXPECT_EQ(t.size(), 43u);
    // Without =, + and / a token can stand in the connection URL's query with no escaping.
    EXPECT_EQ(t.find_first_of("=+/"), std::string::npos) << t;
  }
}

TEST_F(ServeTest, StartStatusAndStopOfOneServer) {
  // Set in this process, so a child would inherit it unless the start removes it; the recorded
  // environment is checked for that below.
  test::ScopedEnv leaked("ZIVO_AGENT_SECRET", "from-the-app");
  // The fake listens on the address after --bind and then stays alive, which lets the start see an
  // open port and a living process.
  use_server_cli(Json{{"listen", "--bind"}, {"hang", true}});
  const std::string bind = free_bind();

  auto started = serve_start("  " + bind + " ", std::nullopt);
  ASSERT_TRUE(started.has_value()) << started.error();
  EXPECT_EQ((*started)["state"], "running");
  EXPECT_EQ((*started)["bind"], bind);
  EXPECT_EQ((*started)["portOpen"], true);
  // Must be fatal: get<int>() on a null pid would throw.
  ASSERT_TRUE((*started)["pid"].is_number());
  const int pid = (*started)["pid"].get<int>();

  const auto runs = start_records(*fake_);
  Json serve_run;
  // Picks the server run out of the records, where the help run also has "serve" as its second
  // word but --help as its third.
  for (const auto& r : runs) {
    if (r["argv"].size() > 1 && r["argv"][1] == "serve" && r["argv"][2] == "--bind") serve_run = r;
  }
  // Six words: agent serve --bind, the address at index 3, the secret's flag, and the secret at
  // index 5. No secret was passed in, so this one was generated by the start.
  ASSERT_EQ(serve_run["argv"].size(), 6u);
  EXPECT_EQ(serve_run["argv"][3], bind);
  const std::string secret = serve_run["argv"][5].get<std::string>();
  EXPECT_EQ(secret.size(), 43u);
  EXPECT_FALSE(serve_run["env"].contains("ZIVO_AGENT_SECRET"));
  EXPECT_EQ((*started)["connectionUrl"], "ws://" + bind + "/ws?server-key=" + secret);
  EXPECT_EQ((*started)["connectionCli"], "morvet --remote ws://" + bind + "/ws --secret " + secret);
  // The secret has 43 characters, so substr(39) is its last four.
  EXPECT_EQ((*started)["secretLast4"], secret.substr(39));
  EXPECT_EQ(::getsid(pid), pid);  // the server leads a session of its own

  const Json status = build_serve_status(false);
  EXPECT_FALSE(status.contains("connectionUrl"));
  EXPECT_FALSE(status.contains("connectionCli"));
  EXPECT_EQ(status["connectionCliMasked"], masked_connection_cli(bind, secret));
  // Searches the whole serialised status, so the full secret in any field would fail this, not
  // just in the two left out.
  EXPECT_EQ(status.dump().find(secret), std::string::npos);

  // A second start answers the running server and spawns nothing.
  auto again = serve_start(std::nullopt, std::nullopt);
  ASSERT_TRUE(again.has_value());
  // The URL carries the secret, so equal URLs also mean that no new secret was made.
  EXPECT_EQ((*again)["connectionUrl"], (*started)["connectionUrl"]);
  size_t servers = 0;
  // Adds 0 or 1 per record; the size test comes first so that index 2 exists when it is read.
  for (const auto& r : start_records(*fake_)) servers += r["argv"].size() > 2 && r["argv"][2] == "--bind";
  EXPECT_EQ(servers, 1u);

  const Json stopped = serve_stop();
  EXPECT_EQ(stopped["state"], "stopped");
  EXPECT_TRUE(stopped["pid"].is_null());
  EXPECT_FALSE(stopped.contains("connectionUrl"));
  EXPECT_EQ(stopped["portOpen"], false);
}

// The upstream is trimmed and its scheme lowered before it reaches the command line, where it adds
// two words to the usual six. Nothing has to answer at that address, because only the local bind
// is probed.
TEST_F(ServeTest, AProxyServerGetsItsNormalisedUpstream) {
  use_server_cli(Json{{"listen", "--bind"}, {"hang", true}});
  auto started = serve_start(free_bind(), " HTTPS://up.example:8443/ws ");
  ASSERT_TRUE(started.has_value()) << started.error();
  EXPECT_EQ((*started)["remote"], "wss://up.example:8443/ws");
  EXPECT_EQ((*started)["message"], "Health check probes local bind TCP only; optional --remote upstream is not probed.");
  Json serve_run;
  for (const auto& r : start_records(*fake_)) {
    if (r["argv"].size() > 2 && r["argv"][2] == "--bind") serve_run = r;
  }
  ASSERT_EQ(serve_run["argv"].size(), 8u);
  EXPECT_EQ(serve_run["argv"][6], "--remote");
  EXPECT_EQ(serve_run["argv"][7], "wss://up.example:8443/ws");
}

TEST_F(ServeTest, AServerThatExitsAtOnceFailsTheStart) {
  use_server_cli(Json{{"exit", 1}});
  auto r = serve_start(free_bind(), std::nullopt);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Serve process exited immediately after start. Check CLI auth / logs.");
  // A failed start must leave no process behind as the managed one.
  EXPECT_TRUE(build_serve_status(false)["pid"].is_null());
}

// The help text here offers serve but not --remote. That makes the proxy case fail on the missing
// flag, while the blank remote of the last case counts as none and gets as far as the port check.
TEST_F(ServeTest, StartRefusals) {
  use_cli(Json{{"agent serve --help", {{"stdout", "agent serve --bind --secret websocket"}}}});
  // Stays open through the loop, so its address is truly in use when the last case runs.
  Listener busy;
  struct Case {
    std::string bind, remote, error;
  } cases[] = {
      {"ws://127.0.0.1:1", "", "invalid serve bind (expected host:port): ws://127.0.0.1:1"},
      {"127.0.0.1:1/ws", "", "invalid serve bind (expected host:port): 127.0.0.1:1/ws"},
      {"localhost", "", "invalid serve bind `localhost`: invalid socket address"},
      {"127.0.0.1:70000", "", "invalid serve bind `127.0.0.1:70000`: invalid port value"},
      {free_bind(), "wss://up.example/ws", "This Morvet CLI version does not support `agent serve --remote` (proxy mode)."},
      {busy.addr(), "  ", "Port " + busy.addr() + " is already in use. Stop the existing process or choose another bind."},
  };
  for (const auto& c : cases) {
    auto r = serve_start(c.bind, c.remote);
    ASSERT_FALSE(r.has_value()) << c.bind;
    EXPECT_EQ(r.error(), c.error);
  }
  // Plain ws:// on an address other machines reach needs the user's opt-in.
  auto wide = serve_start("0.0.0.0:" + std::to_string(busy.port + 0), std::nullopt);
  // The port is the busy listener's, yet the error is about the address: the loopback rule is
  // applied before the port is looked at.
  ASSERT_FALSE(wide.has_value());
  EXPECT_NE(wide.error().find("not a loopback address"), std::string::npos) << wide.error();
}

TEST_F(ServeTest, AnOutsideListenerOnTheDefaultBindIsReportedNotManaged) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(2419);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Some other program may own the port; that says nothing about this code, so the test is skipped
  // instead of failed.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    GTEST_SKIP() << "127.0.0.1:2419 is taken on this machine";
  }
  // Never accepted: every probe, this test's and those of tests running beside it on the default bind,
  // stays queued, so the queue must hold them all or a probe would time out.
  ::listen(fd, SOMAXCONN);
  use_cli(Json{{"agent serve --help", {{"stdout", kServeHelp}}}});
  const Json s = build_serve_status(false);
  EXPECT_EQ(s["state"], "running");
  // An open port with a null pid is how the status tells an outside listener from a server started
  // here.
  EXPECT_TRUE(s["pid"].is_null());
  EXPECT_EQ(s["portOpen"], true);
  EXPECT_EQ(s["message"],
            "Port 127.0.0.1:2419 is open (external serve or other process). Start/stop only manages processes started "
            "from this app.");
  // With no bind given the start falls back to the default one, which the socket above holds.
  auto r = serve_start(std::nullopt, std::nullopt);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Port 127.0.0.1:2419 is already in use. Stop the existing process or choose another bind.");
  ::close(fd);
}

// Two kinds of failure are kept apart: a malformed address is an error of the call, while a
// refused connection is a successful call whose result has ok false. Whitespace around the address
// is trimmed, whitespace inside it is refused.
TEST(ServeProbe, AddressChecksAndOutcomes) {
  struct Refusal {
    const char* addr;
    const char* error;
  } refusals[] = {
      {"   ", "empty address"},
      {"ws://x:1", "probe address must be host:port only (no URL scheme, path, or query)"},
      {"x:1#f", "probe address must be host:port only (no URL scheme, path, or query)"},
      {"SERVER-KEY:1", "probe address must not include a secret"},
      {"a b:1", "invalid probe address"},
      {"localhost", "invalid probe address `localhost`: invalid socket address"},
      {"127.0.0.1:65536", "invalid probe address `127.0.0.1:65536`: invalid port value"},
  };
  for (const auto& r : refusals) {
    auto got = serve_tcp_probe(r.addr);
    ASSERT_FALSE(got.has_value()) << r.addr;
    EXPECT_EQ(got.error(), r.error);
  }

  Listener open;
  auto ok = serve_tcp_probe("  " + open.addr() + "  ");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ((*ok)["ok"], true);
  EXPECT_TRUE((*ok)["latencyMs"].is_number());
  EXPECT_TRUE((*ok)["error"].is_null());
  // The target is the trimmed address, not the text passed in.
  EXPECT_EQ((*ok)["target"], open.addr());

  const std::string closed = free_bind();
  auto refused = serve_tcp_probe(closed);
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ((*refused)["ok"], false);
  // The time is reported for a refused connection too, so a number here does not mean success.
  EXPECT_TRUE((*refused)["latencyMs"].is_number());
  EXPECT_EQ((*refused)["error"], "Connection refused");
}

}  // namespace
}  // namespace morvet
