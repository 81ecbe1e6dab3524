// The tunnel: URL recognition in cloudflared's output, runs of fake cloudflared and docker programs
// (readiness, failures, the HTTP/2 rerun, the stale-container clean-up) and the tunnel's end.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <future>
#include <thread>

#include "core/text_util.hpp"
#include "fixture.hpp"
#include "mirror/host_start.hpp"
#include "mirror/tunnel.hpp"
#include "mirror/tunnel_output.hpp"

namespace morvet {
namespace {

using test::LogCapture;
using test::ScopedEnv;

TEST(TunnelUrl, RecognisedInItsFrames) {
  struct Case {
    const char* line;
    std::optional<std::string> url;
  };
  const Case cases[] = {
      {"INF |  https://calm-sea-1.trycloudflare.com  |", "https://calm-sea-1.trycloudflare.com"},
      {"Your tunnel (https://calm-sea-1.trycloudflare.com).", "https://calm-sea-1.trycloudflare.com"},
      {"visit https://calm-sea-1.trycloudflare.com). now", "https://calm-sea-1.trycloudflare.com"},
      {"at https://calm-sea-1.trycloudflare.com, then", "https://calm-sea-1.trycloudflare.com"},
      {"url=https://calm-sea-1.trycloudflare.com;|x", "https://calm-sea-1.trycloudflare.com"},
      {"'https://a.cfargotunnel.com']", "https://a.cfargotunnel.com"},
      {"login https://team.cloudflareaccess.com", "https://team.cloudflareaccess.com"},
      {"login=https://team.cloudflareaccess.com", std::nullopt},
      {"https://example.com/trycloudflare", std::nullopt},
      {"see https://example.com and https://b.trycloudflare.com/", "https://b.trycloudflare.com/"},
      {"no url here", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_tunnel_url(c.line), c.url) << c.line;
}

class TunnelRunTest : public test::HomeTest {
 protected:
  TunnelRunTest() {
    config_.cloudflared_locations.clear();
    config_.docker_locations.clear();
    config_.host_ready_limit = std::chrono::seconds(20);
    config_.docker_ready_limit = std::chrono::seconds(20);
    config_.docker_call_limit = std::chrono::seconds(5);
    config_.instance_id = "inst1";
  }

  fs::path calls() const { return home_.root() / "calls.log"; }
  std::vector<std::string> call_lines() const {
    const std::string text = test::read_file(calls());
    std::vector<std::string> out;
    for (std::string_view l : text_lines(text)) out.emplace_back(l);
    return out;
  }
  // A fake program that first notes its arguments (and its pid) in calls.log.
  void add(const std::string& name, const std::string& body) {
    home_.add_program(name, "echo \"$$ " + name + " $*\" >> '" + calls().string() + "'\n" + body);
  }
  Result<MirrorTunnelStart> run(uint16_t port = 4321) { return start_tunnel(port, config_, cancel_); }

  TunnelConfig config_;
  TunnelCancel cancel_;
  ScopedEnv no_cf_path_{"MORVET_CLOUDFLARED_PATH", std::nullopt};
  ScopedEnv no_cf_path2_{"ZIVO_CLOUDFLARED_PATH", std::nullopt};
  ScopedEnv no_image_{"ZIVO_MIRROR_CLOUDFLARED_IMAGE", std::nullopt};
  ScopedEnv no_image2_{"MORVET_MIRROR_CLOUDFLARED_IMAGE", std::nullopt};
};

// An orphan killed with the group is reaped by the system's first process, which may take a while.
bool group_gone(int pgid) {
  for (int i = 0; i < 2000; ++i) {
    if (::kill(-pgid, 0) != 0 && errno == ESRCH) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

int pid_of_first_call(const std::vector<std::string>& lines) { return lines.empty() ? 0 : std::stoi(lines[0]); }

TEST_F(TunnelRunTest, HostProgramRegisters) {
  // QUIC failures of a program of the host are only logged; the latest URL wins.
  add("cloudflared",
      "echo 'INF | https://old.trycloudflare.com |' >&2\n"
      "echo 'ERR quic FAILED to dial' >&2\necho 'ERR QUIC timeout' >&2\n"
      "echo 'INF |  https://new-name.trycloudflare.com/  |' >&2\n"
      "echo 'INF Registered tunnel connection connIndex=0' >&2\n"
      "/bin/sleep 30 & wait");
  LogCapture logs;
  auto t = run();
  ASSERT_TRUE(t) << t.error();
  EXPECT_EQ(t->public_url, "https://new-name.trycloudflare.com");
  EXPECT_EQ(t->adapter.adapter, "host_binary");
  EXPECT_FALSE(t->adapter.docker_cleanup);
  const auto lines = call_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].substr(lines[0].find(' ') + 1),
            "cloudflared tunnel --url http://127.0.0.1:4321 --no-autoupdate");
  EXPECT_EQ(t->adapter.pid, static_cast<uint32_t>(pid_of_first_call(lines)));
  EXPECT_TRUE(logs.contains(fmt::format("mirror tunnel adapter: host cloudflared path={}", (home_.bin() / "cloudflared").string())));
  EXPECT_TRUE(logs.contains(fmt::format("mirror cloudflared tunnel registered public_url=https://new-name.trycloudflare.com "
                                        "pid={} adapter=host_binary protocol=auto",
                                        *t->adapter.pid)));
  // The tunnel leads a group of its own, which the kill ends with its children.
  kill_tunnel_process_group(*t->adapter.child);
  (void)t->adapter.child->wait();
  EXPECT_TRUE(group_gone(static_cast<int>(*t->adapter.pid)));
}

TEST_F(TunnelRunTest, HostProgramFailures) {
  struct Case {
    const char* body;
    const char* error;
  };
  const Case cases[] = {
      {"exit 0", "cloudflared exited before printing a public URL"},
      {"echo 'https://x.trycloudflare.com'; exit 1", "cloudflared printed URL but never 'Registered tunnel connection'"},
      {"echo 'https://x.trycloudflare.com'; printf 'bad \\377\\n'; echo 'Registered tunnel connection'",
       "cloudflared printed URL but never 'Registered tunnel connection'"},
  };
  for (const auto& c : cases) {
    add("cloudflared", c.body);
    auto t = run();
    ASSERT_FALSE(t) << c.body;
    EXPECT_EQ(t.error(), c.error) << c.body;
  }
}

TEST_F(TunnelRunTest, SilentProgramTimesOutAndIsEnded) {
  add("cloudflared", "/bin/sleep 30 & wait");
  config_.host_ready_limit = std::chrono::milliseconds(300);
  auto t = run();
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error(), "cloudflared did not become ready within 0s");
  EXPECT_TRUE(group_gone(pid_of_first_call(call_lines())));
}

TEST_F(TunnelRunTest, CancelEndsAWaitingRun) {
  add("cloudflared", "/bin/sleep 30 & wait");
  auto t = std::async(std::launch::async, [&] { return run(); });
  for (int i = 0; i < 500 && call_lines().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  cancel_.cancel();
  auto r = t.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "mirror stopped while the tunnel was starting");
  EXPECT_TRUE(group_gone(pid_of_first_call(call_lines())));
}

TEST_F(TunnelRunTest, ProgramFromTheEnvironmentOrTheFixedPlaces) {
  const fs::path elsewhere = home_.root() / "tools";
  fs::create_directories(elsewhere);
  test::write_file(elsewhere / "cf", "");
  {
    ScopedEnv blank("MORVET_CLOUDFLARED_PATH", "  ");
    ScopedEnv other("ZIVO_CLOUDFLARED_PATH", (elsewhere / "cf").string());
    EXPECT_EQ(find_host_cloudflared(config_), std::nullopt);  // the second variable is not read
  }
  {
    ScopedEnv other("ZIVO_CLOUDFLARED_PATH", " " + (elsewhere / "cf").string() + " ");
    EXPECT_EQ(find_host_cloudflared(config_), elsewhere / "cf");
  }
  config_.cloudflared_locations = {elsewhere / "missing", elsewhere / "cf"};
  EXPECT_EQ(find_host_cloudflared(config_), elsewhere / "cf");
  // Neither cloudflared nor docker.
  config_.cloudflared_locations.clear();
  auto t = run();
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error(),
            "cloudflared not found on PATH and Docker CLI is unavailable — install cloudflared (`brew install "
            "cloudflared`), or install/start Docker Desktop, or set MORVET_MIRROR_NO_TUNNEL=1 / ZIVO_MIRROR_NO_TUNNEL=1");
  config_.docker_locations = {elsewhere / "cf"};
  EXPECT_EQ(find_docker_cli(config_), elsewhere / "cf");
}

// A docker fake: "info" and "ps" as given, "rm" succeeds, "run" as given.
std::string docker_body(const std::string& info, const std::string& ps, const std::string& run) {
  return "case \"$1\" in\n  info) " + info + " ;;\n  ps) " + ps + " ;;\n  rm) exit 0 ;;\n  run) " + run +
         " ;;\nesac\n";
}

TEST_F(TunnelRunTest, DockerPreparationFailures) {
  struct Case {
    std::string info, ps;
    const char* error;
  };
  const Case cases[] = {
      {"exit 1", "exit 0",
       "cloudflared not found on PATH and Docker daemon is unavailable — start Docker Desktop and retry, or set "
       "ZIVO_MIRROR_NO_TUNNEL=1"},
      {"/bin/sleep 30", "exit 0",
       "cloudflared not found on PATH and Docker daemon check timed out — start Docker Desktop and retry, or set "
       "ZIVO_MIRROR_NO_TUNNEL=1"},
      {"exit 0", "exit 3",
       "cloudflared not found on PATH and stale Docker mirror cleanup could not be checked — restart Docker Desktop "
       "and retry"},
  };
  config_.docker_call_limit = std::chrono::milliseconds(300);
  for (const auto& c : cases) {
    add("docker", docker_body(c.info, c.ps, "exit 1"));
    auto t = run();
    ASSERT_FALSE(t) << c.error;
    EXPECT_EQ(t.error(), c.error);
  }
  add("docker", "case \"$1\" in info) exit 0;; ps) echo abc;; rm) exit 1;; esac");
  auto t = run();
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error(),
            "cloudflared not found on PATH and stale Docker mirror containers could not be removed — restart Docker "
            "Desktop and retry");
}

TEST_F(TunnelRunTest, StaleIdsAndImage) {
  std::string listing = "WARNING: something\n\n  abc123  \nxyz\n" + std::string(65, 'a') + "\n" + std::string(64, 'F') + "\n";
  for (int i = 0; i < 40; ++i) listing += fmt::format("{:012x}\n", i);
  const auto ids = stale_container_ids(listing);
  ASSERT_EQ(ids.size(), 32u);
  EXPECT_EQ(ids[0], "abc123");
  EXPECT_EQ(ids[1], std::string(64, 'F'));
  EXPECT_EQ(ids[31], fmt::format("{:012x}", 29));
  EXPECT_TRUE(stale_container_ids("\n \n").empty());

  std::string printed;
  for (int i = 0; i < 40; ++i) printed += fmt::format("{:012x}\\n", i);
  add("docker", docker_body("exit 0", "printf '" + printed + "'", "exit 0"));
  {
    LogCapture logs;
    ScopedEnv blank("ZIVO_MIRROR_CLOUDFLARED_IMAGE", " ");
    ScopedEnv other("MORVET_MIRROR_CLOUDFLARED_IMAGE", "other/image:1");
    auto plan = prepare_docker_tunnel(4321, config_);
    ASSERT_TRUE(plan) << plan.error();
    EXPECT_EQ(plan->image, "cloudflare/cloudflared:latest");
    EXPECT_TRUE(plan->container.starts_with(fmt::format("zivo-mirror-cloudflared-{}-4321-", ::getpid())));
    EXPECT_TRUE(logs.contains("mirror stale Docker tunnels removed count=32"));
  }
  const auto lines = call_lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[1].find("docker ps --all --quiet --filter name=zivo-mirror-cloudflared- --filter "
                          "label=com.morvet.gui.mirror=1 --filter label=com.morvet.gui.mirror.instance=inst1"),
            std::string::npos);
  EXPECT_NE(lines[2].find("docker rm --force 000000000000 "), std::string::npos);
  EXPECT_NE(lines[2].find(" 00000000001f"), std::string::npos);
  EXPECT_EQ(lines[2].find(" 000000000020"), std::string::npos);

  fs::remove(calls());
  add("docker", docker_body("exit 0", "exit 0", "exit 0"));
  ScopedEnv only("MORVET_MIRROR_CLOUDFLARED_IMAGE", " other/image:1 ");
  LogCapture logs;
  auto plan = prepare_docker_tunnel(4321, config_);
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->image, "other/image:1");
  EXPECT_EQ(call_lines().size(), 2u);  // no stale containers: no removal
  EXPECT_FALSE(logs.contains("mirror stale Docker tunnels removed"));
}

constexpr const char* kQuicFailing =
    "echo 'ERR failed to dial to edge with quic: timeout: no recent network activity' >&2; "
    "echo 'ERR Quic handshake FAILED' >&2; /bin/sleep 30";

TEST_F(TunnelRunTest, DockerQuicFailuresAreRetriedOverHttp2) {
  add("docker", docker_body("exit 0", "exit 0",
                            "case \"$*\" in *'--protocol http2'*) echo 'https://d.trycloudflare.com' >&2; "
                            "echo 'Registered tunnel connection'; /bin/sleep 30 & wait ;; *) " +
                                std::string(kQuicFailing) + " ;; esac"));
  LogCapture logs;
  auto t = run(5555);
  ASSERT_TRUE(t) << t.error();
  EXPECT_EQ(t->adapter.adapter, "docker");
  EXPECT_EQ(t->public_url, "https://d.trycloudflare.com");
  EXPECT_TRUE(logs.contains("mirror Docker tunnel retrying with HTTP/2 transport error=cloudflared QUIC transport "
                            "failed repeatedly before registration"));
  std::vector<std::string> runs, removals;
  for (const auto& l : call_lines()) {
    const std::string rest = l.substr(l.find(' ') + 1);
    if (rest.starts_with("docker run ")) runs.push_back(rest);
    if (rest.starts_with("docker rm --force zivo-")) removals.push_back(rest);
  }
  ASSERT_EQ(runs.size(), 2u);
  ASSERT_EQ(removals.size(), 1u);
  const std::string name = removals[0].substr(std::string("docker rm --force ").size());
  EXPECT_EQ(runs[0], "docker run --rm --name " + name +
                         " --label com.morvet.gui.mirror=1 --label com.morvet.gui.mirror.instance=inst1 "
                         "cloudflare/cloudflared:latest tunnel --url http://host.docker.internal:5555 --no-autoupdate");
  EXPECT_EQ(runs[1], "docker run --rm --name " + name +
                         " --label com.morvet.gui.mirror=1 --label com.morvet.gui.mirror.instance=inst1 "
                         "cloudflare/cloudflared:latest tunnel --url http://host.docker.internal:5555 --protocol http2 "
                         "--no-autoupdate");
  // The record removes its own container.
  ASSERT_TRUE(t->adapter.docker_cleanup);
  t->adapter.docker_cleanup();
  EXPECT_TRUE(logs.contains("mirror Docker tunnel removed container=" + name));
  kill_tunnel_process_group(*t->adapter.child);
}

TEST_F(TunnelRunTest, DockerRetryThatFailsToo) {
  add("docker", docker_body("exit 0", "exit 0",
                            "case \"$*\" in *'--protocol http2'*) exit 1 ;; *) " + std::string(kQuicFailing) +
                                " ;; esac"));
  auto t = run();
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error(), "cloudflared QUIC transport failed repeatedly before registration; HTTP/2 retry failed: "
                       "cloudflared exited before printing a public URL");
}

}  // namespace
}  // namespace morvet

namespace morvet {
namespace {

// The started mirror with the real tunnel start against a fake cloudflared.
class MirrorTunnelHostTest : public test::MirrorHostTest {
 protected:
  MirrorTunnelHostTest() {
    options_.no_tunnel = false;
    host_ = std::make_shared<MirrorHost>(options_);
    TunnelConfig config;
    config.cloudflared_locations.clear();
    config.docker_locations.clear();
    config.host_ready_limit = std::chrono::seconds(20);
    host_->tunnel_starter = [config](uint16_t port, TunnelCancel& cancel) { return start_tunnel(port, config, cancel); };
  }
  // The fake writes its pid into pid.txt, then runs `body`.
  void add_cloudflared(const std::string& body) {
    home_.add_program("cloudflared", "echo $$ > '" + pid_file().string() + "'\n" + body);
  }
  fs::path pid_file() const { return home_.root() / "pid.txt"; }
  int tunnel_pid() const {
    for (int i = 0; i < 500; ++i) {
      std::ifstream in(pid_file());
      int pid = 0;
      if (in >> pid) return pid;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return 0;
  }
};

TEST_F(MirrorTunnelHostTest, LiveThenDeadThenStopped) {
  add_cloudflared("echo '|  https://live-one.trycloudflare.com  |' >&2\necho 'Registered tunnel connection' >&2\n"
                  "/bin/sleep 30 & wait");
  const MirrorStatus st = start();
  ASSERT_EQ(st.phase, MirrorPhase::Live) << st.error.value_or("");
  EXPECT_EQ(st.publicUrl, "https://live-one.trycloudflare.com/t/" + *st.token + "/");
  const int pid = tunnel_pid();
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  MirrorStatus dead;
  for (int i = 0; i < 500 && dead.phase != MirrorPhase::TunnelDead; ++i) {
    dead = mirror_status_snapshot(*host_);
    if (dead.phase != MirrorPhase::TunnelDead) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(dead.phase, MirrorPhase::TunnelDead);
  EXPECT_EQ(dead.error, "cloudflared tunnel process exited");
  EXPECT_EQ(dead.publicUrl, st.publicUrl);
  stop_mirror_host(*host_);
  EXPECT_TRUE(group_gone(pid));
}

TEST_F(MirrorTunnelHostTest, StopWhileWaitingForTheTunnelEndsIt) {
  add_cloudflared("echo 'https://early.trycloudflare.com' >&2\n/bin/sleep 30 & wait");
  auto starting = std::async(std::launch::async, [this] { return start_mirror_host(host_); });
  const int pid = tunnel_pid();
  ASSERT_GT(pid, 0);
  EXPECT_EQ(mirror_status_snapshot(*host_).phase, MirrorPhase::WaitingTunnel);
  stop_mirror_host(*host_);
  auto st = starting.get();
  ASSERT_TRUE(st);
  EXPECT_FALSE(st->running);
  EXPECT_TRUE(group_gone(pid)) << "cloudflared outlived the stopped mirror";
}

}  // namespace
}  // namespace morvet
