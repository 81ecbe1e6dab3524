// The built binary started at a soft limit of 1,024 open files raises its own, and every child it starts
// gets the 1,024 back: the agent, a headless run of the agent CLI, the terminal's shell and a program
// opened for the user.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/text_util.hpp"
#include "shell/real_binary.hpp"
#include "stores/settings.hpp"
#include "support/fake_agent.hpp"
#include "support/temp_home.hpp"

namespace morvet {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::KeyedClient;
using test::Proc;
using test::wait_for;

constexpr unsigned long kStartSoft = 1024;

// The soft limit of open files of a running process, as /proc shows it.
unsigned long soft_open_files(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Max open files", 0) != 0) continue;
    std::istringstream fields(line.substr(std::string("Max open files").size()));
    unsigned long soft = 0;
    fields >> soft;
    return soft;
  }
  return 0;
}

// The soft limits of open files the fake's runs started with: agents (they read an "initialize") apart
// from headless runs.
struct RunLimits {
  std::vector<uint64_t> agents;
  std::vector<uint64_t> headless;
};

RunLimits run_limits(const test::FakeAgent& fake) {
  RunLimits out;
  std::vector<Json> starts;
  std::vector<int> agent_pids;
  std::istringstream in(test::read_file(fake.record_path()));
  for (std::string line; std::getline(in, line);) {
    const Json j = Json::parse(line, nullptr, false);
    if (!j.is_object()) continue;
    if (j.contains("argv")) starts.push_back(j);
    if (j.contains("agent")) agent_pids.push_back(j["agent"].get<int>());
  }
  for (const auto& s : starts) {
    const bool agent = std::find(agent_pids.begin(), agent_pids.end(), s.value("pid", -1)) != agent_pids.end();
    (agent ? out.agents : out.headless).push_back(s["nofile"].value("soft", uint64_t{0}));
  }
  return out;
}

class ChildLimits : public test::RealBinary {
 protected:
  void TearDown() override {
    if (!app_) return;
    client_.reset();
    EXPECT_EQ(::kill(app_->pid, SIGTERM), 0);
    EXPECT_EQ(app_->wait_exit(30s), 0);
  }
  test::ScopedEnv no_mock_{"MORVET_GUI_ACP", std::nullopt};
  std::optional<Proc> app_;
  std::optional<KeyedClient> client_;
};

TEST_F(ChildLimits, EveryChildStartsWithTheSoftLimitTheAppWasStartedWith) {
  rlimit lim{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  if (lim.rlim_max != RLIM_INFINITY && lim.rlim_max <= kStartSoft) GTEST_SKIP() << "no hard limit above 1,024";
  auto fake =
      test::install_fake_cli({{"version", "morvet 9.9.9"},
                              {"answer", test::handshake_answers()},
                              {"as_agent", {{"stay_at_eof", false}}},  // an agent notes itself at its "initialize"
                              {"cli", {{"mcp*", {{"stdout", "{}"}}}}}});
  const fs::path seen = home_.root() / "seen";
  fs::create_directories(seen);
  home_.add_program("xdg-open", "ulimit -Sn > " + (seen / "opened").string() + "\n");
  test::write_file(home_.home() / "doc.txt", "x");

  // As a desktop session starts it: soft 1,024, the hard limit above.
  app_.emplace(test::launch_argv(
      {"/bin/sh", "-c", "ulimit -Sn 1024 && exec \"$0\" \"$@\"", MORVET_GUI_EXE, "--start-in-tray"}, err_));
  ASSERT_TRUE(wait_for([&] { return fs::exists(key_path_) && test::BridgeClient(sock_).connected(); }, 20s))
      << test::read_file(err_);
  client_.emplace(sock_, key());
  ASSERT_GT(soft_open_files(app_->pid), kStartSoft) << "the app did not raise its own limit";

  const std::string sid = client_->result("session_create")["id"];
  EXPECT_EQ(client_->result("session_connect", {{"sessionId", sid}})["state"], "ready");
  (void)client_->call("mcp_doctor", Json::object(), 100ms);  // its CLI run is what counts here
  const std::string term = client_->result("terminal_pty_spawn", Json::object())["sessionId"];
  (void)client_->result("terminal_pty_write",
                        {{"sessionId", term}, {"data", "ulimit -Sn > " + (seen / "shell").string() + "; exit\n"}});
  (void)client_->result("path_open", {{"path", (home_.home() / "doc.txt").string()}});

  for (const char* child : {"shell", "opened"}) {
    ASSERT_TRUE(test::wait_for_file_text(seen / child, "\n")) << child;
    EXPECT_EQ(trim_ascii(test::read_file(seen / child)), std::to_string(kStartSoft)) << child;
  }
  ASSERT_TRUE(wait_for([&] { return !run_limits(*fake).headless.empty(); }, 20s)) << "no headless CLI run";
  const RunLimits runs = run_limits(*fake);
  ASSERT_FALSE(runs.agents.empty());
  for (uint64_t soft : runs.agents) EXPECT_EQ(soft, kStartSoft) << "an agent";
  for (uint64_t soft : runs.headless) EXPECT_EQ(soft, kStartSoft) << "a headless CLI run";
}

}  // namespace
}  // namespace morvet
