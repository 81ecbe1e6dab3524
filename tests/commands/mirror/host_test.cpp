// The mirror host: its status report, start and stop, the setters, token rotation and its commands.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <thread>

#include "mirror/fixture.hpp"
#include "mirror/host.hpp"
#include "mirror/host_start.hpp"
#include "mirror/switches.hpp"
#include "support/command_bodies.hpp"

namespace morvet {
namespace {

using test::LogCapture;
using test::mirror_http;

TEST(MirrorStatusReport, StoppedHostFromDefaults) {
  // The variables are pinned before read_mirror_switches() runs, so the defaults asserted below do
  // not depend on the environment the tests are started in.
  test::ScopedEnv a("ZIVO_MIRROR_MAX_CLIENTS", std::nullopt);
  test::ScopedEnv b("ZIVO_MIRROR_NO_TUNNEL", std::nullopt);
  // With the ZIVO_ variable given no value, the MORVET_ one alone must switch the tunnel off, and
  // "on" must count as true.
  test::ScopedEnv c("MORVET_MIRROR_NO_TUNNEL", "on");
  MirrorHost host(read_mirror_switches());
  EXPECT_TRUE(host.options.no_tunnel);
  // The whole text is compared, so this pins the key order too, and that a stopped host reports
  // its unknown values as null instead of leaving the keys out.
  const Json j = serialize_mirror_status(mirror_status_snapshot(host));
  EXPECT_EQ(j.dump(),
            R"({"running":false,"publicUrl":null,"localPort":null,"token":null,"tokenTail":null,"clients":0,)"
            R"("maxClients":4,"phase":"stopped","error":null,"readOnly":true})");
  host.shared->clients = 3;  // a lingering session does not show on a stopped host
  EXPECT_EQ(mirror_status_snapshot(host).clients, 0u);
}

TEST(MirrorStatusReport, TokenTailAndLanFilter) {
  // A token shorter than the six-character tail comes back whole, and an empty one stays empty.
  EXPECT_EQ(mirror_token_tail("abc"), "abc");
  EXPECT_EQ(mirror_token_tail(""), "");
  EXPECT_EQ(mirror_token_tail("0123456789abcdef"), "abcdef");
  // In UTF-8 é takes two bytes, so this input has seven characters in eight bytes. Its last six
  // bytes would give only é1234.
  EXPECT_EQ(mirror_token_tail("xxé1234"), "xé1234");  // characters, not bytes
  // The first octet sits in the high byte: 0xC0A80105 is C0.A8.01.05. Private ranges pass, while
  // link-local, loopback and the unspecified address do not, as another device could not reach the
  // host through them.
  for (auto [addr, ok] : std::vector<std::pair<uint32_t, bool>>{{0xC0A80105, true},   // 192.168.1.5
                                                                 {0x0A000001, true},   // 10.0.0.1
                                                                 {0xA9FE0102, false},  // 169.254.1.2
                                                                 {0x7F000001, false},  // 127.0.0.1
                                                                 {0x00000000, false}})
    EXPECT_EQ(mirror_lan_address_usable(addr), ok) << std::hex << addr;
}

// The fixture supplies options_, host_ and start(). A test that needs other settings either
// changes options_ and builds another host from it, or edits host_ between two starts.
class MirrorStartTest : public test::MirrorHostTest {};

TEST_F(MirrorStartTest, LocalStartAndSecondStart) {
  LogCapture logs;
  const MirrorStatus st = start();
  ASSERT_TRUE(st.running);
  EXPECT_EQ(st.phase, MirrorPhase::Local);
  ASSERT_TRUE(st.token && st.localPort);
  EXPECT_EQ(st.token->size(), 43u);
  // These are the characters of URL-safe base64, so the token can stand as one path segment of the
  // URL without escaping.
  EXPECT_EQ(st.token->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"), std::string::npos);
  EXPECT_NE(*st.localPort, 0);
  // Without a tunnel the public URL is the loopback address, built from the port in the status and
  // the token as a path segment.
  EXPECT_EQ(st.publicUrl, fmt::format("http://127.0.0.1:{}/t/{}/", *st.localPort, *st.token));
  EXPECT_FALSE(st.lanUrl);
  EXPECT_EQ(mirror_http(*st.localPort, "GET", "/t/" + *st.token + "/api/health").status, 200);
  EXPECT_TRUE(logs.contains(fmt::format("mirror host local-only (ZIVO_MIRROR_NO_TUNNEL) port={}", *st.localPort)));
  EXPECT_TRUE(logs.contains("mirror host started port=" + std::to_string(*st.localPort) + " token_tail=" +
                            mirror_token_tail(*st.token) + " phase=Local no_tunnel=true max_clients=4"));
  // Whoever holds the token can use the mirror, so the log may carry its tail but not the whole of
  // it.
  EXPECT_FALSE(logs.contains(*st.token));

  // Starting a running host hands back the run that is already there. The equal URL shows that
  // neither the port nor the token changed, so links already given out go on working.
  const MirrorStatus again = start();
  EXPECT_EQ(again.token, st.token);
  EXPECT_EQ(again.publicUrl, st.publicUrl);
}

TEST_F(MirrorStartTest, StopThenStartMakesANewTokenUnlessConfigured) {
  const std::string first = *start().token;
  stop_mirror_host(*host_);
  EXPECT_FALSE(mirror_status_snapshot(*host_).running);
  // With no token configured, the second start draws a new one, so a link from before the stop
  // does not carry over.
  EXPECT_NE(*start().token, first);
  stop_mirror_host(*host_);

  const std::string configured(40, 'k');
  // The options are read at each start, so a token set on the stopped host takes effect with the
  // next one. Forty letters meet both the length and the character rule.
  host_->options.token = configured;
  EXPECT_EQ(*start().token, configured);
}

TEST_F(MirrorStartTest, ConfiguredTokenMustBeLongAndUrlSafe) {
  // Two values break the length rule, the 31 letters by just one. The other two are long enough,
  // at 41 and 38 characters, but hold characters that are not URL-safe. All four get the same
  // message.
  for (const std::string& bad : {std::string("short"), std::string(40, 'a') + "/", std::string(31, 'a'),
                                std::string(35, 'a') + "<x>"}) {
    options_.token = bad;
    auto host = std::make_shared<MirrorHost>(options_);
    auto st = start_mirror_host(host);
    ASSERT_FALSE(st) << bad;
    EXPECT_NE(st.error().find("ZIVO_MIRROR_TOKEN must be at least 32 characters"), std::string::npos) << st.error();
    // A refused token must not leave the host half started.
    EXPECT_FALSE(mirror_status_snapshot(*host).running);
  }
}

TEST_F(MirrorStartTest, TakenPortFailsAndLeavesHostStopped) {
  // The fixture's host has to be running first: it holds the port that the second host then tries
  // to bind, and port() is read from that run.
  start();
  options_.port = port();
  auto other = std::make_shared<MirrorHost>(options_);
  auto st = start_mirror_host(other);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().starts_with(fmt::format("mirror bind 127.0.0.1:{}: ", port()))) << st.error();
  // The message must go on after the prefix, so that the reason for the failed bind is in it. Its
  // wording differs between systems and is not compared.
  EXPECT_GT(st.error().size(), fmt::format("mirror bind 127.0.0.1:{}: ", port()).size());
  EXPECT_FALSE(mirror_status_snapshot(*other).running);
}

TEST_F(MirrorStartTest, TunnelOutcomeSetsThePhase) {
  options_.no_tunnel = false;
  // The host is built again because the changed options_ do not reach the one the fixture already
  // made. The starter set below stands in for a real tunnel.
  host_ = std::make_shared<MirrorHost>(options_);
  host_->tunnel_starter = [](uint16_t, TunnelCancel&) -> Result<MirrorTunnelStart> {
    return MirrorTunnelStart{TunnelAdapter{"host", nullptr, {}, {}, {}}, "https://a.example.com//"};
  };
  MirrorStatus st = start();
  EXPECT_EQ(st.phase, MirrorPhase::Live);
  // The starter's address ends in two slashes. Both are dropped before the token path is added, or
  // the link would hold an empty path segment.
  EXPECT_EQ(st.publicUrl, "https://a.example.com/t/" + *st.token + "/");
  stop_mirror_host(*host_);

  LogCapture logs;
  // A failed tunnel does not fail the start. The host stays up, the error goes into the status,
  // and the URL falls back to the loopback address, where the health request must still be
  // answered.
  host_->tunnel_starter = [](uint16_t, TunnelCancel&) -> Result<MirrorTunnelStart> { return fail("no quick tunnel"); };
  st = start();
  EXPECT_EQ(st.phase, MirrorPhase::Error);
  EXPECT_EQ(st.error, "no quick tunnel");
  EXPECT_EQ(st.publicUrl, fmt::format("http://127.0.0.1:{}/t/{}/", *st.localPort, *st.token));
  EXPECT_TRUE(logs.contains("mirror cloudflared tunnel failed error=no quick tunnel"));
  EXPECT_EQ(mirror_http(*st.localPort, "GET", "/t/" + *st.token + "/api/health").status, 200);
}

// A tunnel "process" of the test's own: a shell in a group of its own.
std::shared_ptr<Child> tunnel_process(const std::string& script) {
  Command cmd("/bin/sh", {"-c", script});
  cmd.stdout_mode = Stdio::Null;
  cmd.stderr_mode = Stdio::Null;
  // The shell leads its own group, so its pid is also the group id. The test that probes the group
  // with a negative pid relies on this.
  cmd.new_process_group = true;
  auto child = spawn(cmd);
  EXPECT_TRUE(child) << child.error();
  return child ? std::make_shared<Child>(std::move(*child)) : nullptr;
}

TEST_F(MirrorStartTest, ADeadTunnelIsFoundByTheStatus) {
  options_.no_tunnel = false;
  host_ = std::make_shared<MirrorHost>(options_);
  auto cleanups = std::make_shared<std::atomic<int>>(0);  // outlives the test body, as `removed` below
  host_->tunnel_starter = [cleanups](uint16_t, TunnelCancel&) -> Result<MirrorTunnelStart> {
    // With exec the sleep takes the place of the shell, so the SIGTERM sent below ends the watched
    // process itself and the logged status is signal 15.
    return MirrorTunnelStart{
        TunnelAdapter{"docker", tunnel_process("exec /bin/sleep 30"), [cleanups] { ++*cleanups; }, {}, {}},
        "https://d.example.com"};
  };
  ASSERT_EQ(start().phase, MirrorPhase::Live);
  std::shared_ptr<Child> child;
  {
    // The running state is shared with the host's own threads and is read under its mutex. The
    // copied pointer keeps the Child alive after the lock is released, even if the host lets go of
    // its own.
    std::lock_guard<std::mutex> g(host_->mu);
    child = host_->running->tunnel->child;
  }
  LogCapture logs;
  child->kill(SIGTERM);
  MirrorStatus st;
  // Nothing announces the death here: a snapshot has to notice it. The loop takes up to 500
  // snapshots 10 ms apart, so it gives up after about five seconds.
  for (int i = 0; i < 500 && st.phase != MirrorPhase::TunnelDead; ++i) {
    st = mirror_status_snapshot(*host_);
    if (st.phase != MirrorPhase::TunnelDead) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(st.phase, MirrorPhase::TunnelDead);
  EXPECT_EQ(st.error, "cloudflared tunnel process exited");
  // The dead tunnel's address stays in the status; only the phase and the error tell that it no
  // longer works.
  EXPECT_EQ(st.publicUrl, "https://d.example.com/t/" + *st.token + "/");
  EXPECT_TRUE(logs.contains("mirror cloudflared process exited status=signal: 15 adapter=docker"));
  EXPECT_TRUE(logs.contains("mirror tunnel dead — host still up; panel should leave 已上線"));
  // The death is logged by the snapshot that finds it. An unchanged line count after one more
  // snapshot shows that polling does not repeat the message.
  const size_t lines = logs.messages().size();
  EXPECT_EQ(mirror_status_snapshot(*host_).phase, MirrorPhase::TunnelDead);
  EXPECT_EQ(logs.messages().size(), lines);
  // The clean-up may finish later than the snapshot that found the death, so it is waited for, and
  // it must have run exactly once.
  for (int i = 0; i < 500 && *cleanups == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(*cleanups, 1);
}

TEST_F(MirrorStartTest, StopEndsTheTunnelsProcessGroup) {
  options_.no_tunnel = false;
  host_ = std::make_shared<MirrorHost>(options_);
  int pid = 0;
  // Shared with the adapter's clean-up, which the fixture's stop may still run after a failed assertion.
  auto removed = std::make_shared<std::atomic<bool>>(false);
  host_->tunnel_starter = [&pid, removed](uint16_t, TunnelCancel&) -> Result<MirrorTunnelStart> {
    // PATH holds only the test's own programs: a bare `sleep` is not found and the shell ends at once.
    auto child = tunnel_process("/bin/sleep 30 & wait");
    // Handed out for the group probe at the end, because the host gives the child up when it
    // stops.
    pid = child->pid();
    return MirrorTunnelStart{TunnelAdapter{"docker", child, [removed] { *removed = true; }, {}, {}},
                             "https://s.example.com"};
  };
  ASSERT_EQ(start().phase, MirrorPhase::Live);
  LogCapture logs;
  stop_mirror_host(*host_);
  // There is no waiting here: the clean-up must be done by the time the stop returns.
  EXPECT_TRUE(*removed);
  EXPECT_TRUE(logs.contains("mirror tunnel adapter stopped"));
  bool gone = false;
  for (int i = 0; i < 500 && !gone; ++i) {
    // Signal 0 sends nothing and only asks whether the target exists; the negative pid means the
    // whole group. The background sleep belongs to that group, so ending the shell alone would not
    // give ESRCH. The end may lag behind the stop, hence the polling.
    gone = ::kill(-pid, 0) != 0 && errno == ESRCH;
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(gone) << "the tunnel's process group outlived the stop";
}

TEST_F(MirrorStartTest, StopLogsAndRefusesEverything) {
  auto fresh = std::make_shared<MirrorHost>(options_);
  {
    LogCapture logs;
    // Stopping a host that was never started is harmless and gets a log line of its own.
    stop_mirror_host(*fresh);
    EXPECT_TRUE(logs.contains("mirror host stop (was not running)"));
  }
  start();
  // The port and the path are taken before the stop, because a stopped host reports neither a port
  // nor a token.
  const uint16_t p = port();
  const std::string path = token_path("api/health");
  LogCapture logs;
  stop_mirror_host(*host_);
  EXPECT_TRUE(logs.contains("mirror host stop requested (token invalidated)"));
  auto after = mirror_http(p, "GET", path);
  // The server may already be gone; while it drains it refuses the old token.
  if (after.error.empty()) {
    EXPECT_EQ(after.status, 401);
  }
}

TEST_F(MirrorStartTest, RotationReplacesTheTokenInTheUrl) {
  EXPECT_EQ(mirror_rotate_token(*std::make_shared<MirrorHost>(options_)).error(), "mirror is not running");
  const MirrorStatus before = start();
  LogCapture logs;
  ASSERT_TRUE(mirror_rotate_token(*host_));
  const MirrorStatus after = mirror_status_snapshot(*host_);
  ASSERT_NE(after.token, before.token);
  EXPECT_EQ(after.publicUrl, fmt::format("http://127.0.0.1:{}/t/{}/", *after.localPort, *after.token));
  EXPECT_TRUE(logs.contains("mirror: token rotated (old QR/sessions invalidated) token_tail=" + *after.tokenTail +
                            " clients_disconnected=0"));
  // The same server on the same port judges both requests, so a rotation takes effect at once and
  // needs no restart.
  EXPECT_EQ(mirror_http(port(), "GET", "/t/" + *before.token + "/api/health").status, 401);
  EXPECT_EQ(mirror_http(port(), "GET", "/t/" + *after.token + "/api/health").status, 200);

  // A tunnel URL keeps its address; one without "/t/" gains it.
  {
    std::lock_guard<std::mutex> g(host_->mu);
    // The URL is put in by hand under the lock, as a tunnel would have left it. The rotation must
    // replace what follows "/t/" and keep the address before it.
    host_->running->public_url = "https://x.example.com/t/old/";
  }
  ASSERT_TRUE(mirror_rotate_token(*host_));
  auto st = mirror_status_snapshot(*host_);
  EXPECT_EQ(st.publicUrl, "https://x.example.com/t/" + *st.token + "/");
  {
    std::lock_guard<std::mutex> g(host_->mu);
    host_->running->public_url = "https://y.example.com//";
  }
  ASSERT_TRUE(mirror_rotate_token(*host_));
  st = mirror_status_snapshot(*host_);
  EXPECT_EQ(st.publicUrl, "https://y.example.com/t/" + *st.token + "/");
}

TEST(MirrorHeadless, FailedStartIsLogged) {
  // The four-character token makes the start fail on the length rule. The task hands no error to
  // its caller here, so the log line is what tells of the failure.
  MirrorHostOptions o;
  o.token = "tiny";
  o.no_tunnel = true;
  auto host = std::make_shared<MirrorHost>(o);
  LogCapture logs;
  headless_mirror_start_task(host);
  EXPECT_TRUE(logs.contains("headless mirror start failed error=ZIVO_MIRROR_TOKEN must be"));
  EXPECT_FALSE(mirror_status_snapshot(*host).running);
}

// Drives the host through the named commands. They find it in the application context, so a value
// set by one command is seen by the next.
class MirrorCommandsTest : public test::CommandBodiesTest {
 protected:
  MirrorCommandsTest() {
    MirrorHostOptions o;
    o.no_tunnel = true;
    o.dist = home_.root().string();
    app_.mirror = std::make_shared<MirrorHost>(o);
  }
  // This runs before the base class takes its temporary home apart, and also after a failed
  // assertion, so no server is left serving from a folder that is gone.
  ~MirrorCommandsTest() override { stop_mirror_host(*app_.mirror); }
};

TEST_F(MirrorCommandsTest, SettersClampAndSurviveStartStop) {
  LogCapture logs;
  // The limit is held between 1 and 16: 0 is raised to 1 and 1000 is lowered to 16, without an
  // error. The reply carries the value really in force.
  for (auto [in, want] : std::vector<std::pair<uint32_t, uint32_t>>{{0, 1}, {16, 16}, {1000, 16}, {3, 3}}) {
    auto r = call("mirror_set_max_clients", {{"maxClients", in}});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ((*r)["maxClients"], want) << in;
  }
  // The loop above ended on 3, so this sets the same value again. Only a change is logged, which
  // leaves one line for 3 and not two.
  ASSERT_TRUE(call("mirror_set_max_clients", {{"maxClients", 3}}));
  size_t updates = 0;
  for (const auto& m : logs.messages()) updates += m.starts_with("mirror: max concurrent clients updated max_clients=3") ? 1 : 0;
  EXPECT_EQ(updates, 1u);

  auto ro = call("mirror_set_read_only", {{"readOnly", false}});
  ASSERT_TRUE(ro);
  EXPECT_EQ((*ro)["readOnly"], false);
  EXPECT_TRUE(logs.contains("mirror: phone write access toggled read_only=false allow_write=true"));

  auto started = call("mirror_start");
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ((*started)["running"], true);
  EXPECT_EQ((*started)["phase"], "local");
  // Both settings were made while the host was stopped, and the start must not put the defaults
  // back.
  EXPECT_EQ((*started)["readOnly"], false);
  EXPECT_EQ((*started)["maxClients"], 3);
  EXPECT_EQ((*call("mirror_start"))["token"], (*started)["token"]);
  auto st = call("mirror_status");
  EXPECT_EQ((*st)["token"], (*started)["token"]);

  auto rotated = call("mirror_rotate_token");
  ASSERT_TRUE(rotated);
  EXPECT_NE((*rotated)["token"], (*started)["token"]);

  auto stopped = call("mirror_stop");
  ASSERT_TRUE(stopped);
  EXPECT_EQ((*stopped)["running"], false);
  EXPECT_EQ((*stopped)["phase"], "stopped");
  EXPECT_EQ(call("mirror_rotate_token").error(), "mirror is not running");
}

}  // namespace
}  // namespace morvet
