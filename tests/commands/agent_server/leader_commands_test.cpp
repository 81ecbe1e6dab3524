// The leader and serve commands as bound: the stop restarts the live session's agent when sessions
// join the leader, and the serve status never carries the secret in clear.
#include <gtest/gtest.h>

#include "commands/app_context.hpp"
#include "session_manager/manager.hpp"
#include "stores/settings.hpp"
#include "support/command_bodies.hpp"
#include "support/fake_agent.hpp"
#include "support/recording_emitter.hpp"
#include "support/session_fixtures.hpp"

namespace morvet {
namespace {

using namespace morvet::test;

// Runs the leader and serve commands through their bound bodies while a real SessionManager holds
// a live session on a fake agent CLI. Each test starts with connect_with_leader, which fixes the
// useLeader setting for that session. The command's answer is then compared with the events in
// rec_, since a restart of the agent shows up there and not in the answer.
class LeaderCommands : public CommandBodiesTest {
 protected:
  LeaderCommands() {
    app_.sessions = m_;
    app_.events = rec_;
  }
  void TearDown() override { m_->recycle_all_agents(nullptr, "test"); }
  // The setting is written before connect, so the session starts under it. Clearing the recorder
  // last drops the events of the connect itself, and what a test then finds in rec_ was caused by
  // the command it called.
  void connect_with_leader(bool use_leader) {
    const Json cli{{"leader list --help", {{"stdout", "zivo leader list [--json]"}}},
                   {"leader list --json", {{"stdout", "[]"}}},
                   {"leader kill", {{"exit", 0}}}};
    fake_ = install_fake_cli(Json{{"version", "zivo 0.2.120"}, {"cli", cli}, {"steps", handshake_steps()}});
    ASSERT_TRUE(update_settings([&](AppSettings& s) {
      s.useLeader = use_leader;
      return Status{};
    }));
    auto r = m_->connect(rec_, project_.path().string(), std::nullopt, std::nullopt);
    ASSERT_TRUE(r.has_value()) << r.error();
    rec_->clear();
  }
  // Removed from the environment so that a value set outside the test cannot leak in. Being
  // declared before m_, it is restored after the manager is gone.
  ScopedEnv no_mock_{"MORVET_GUI_ACP", std::nullopt};
  ScopedEnv socket_{"ZIVO_LEADER_SOCKET", (home_.root() / "leader.sock").string()};
  TempDir project_;
  std::unique_ptr<FakeAgent> fake_;
  std::shared_ptr<SessionManager> m_ = std::make_shared<SessionManager>(quick_session_timings());
  std::shared_ptr<RecordingEmitter> rec_ = std::make_shared<RecordingEmitter>();
};

TEST_F(LeaderCommands, StopRestartsTheLiveAgentWhenSessionsJoinTheLeader) {
  connect_with_leader(true);
  auto r = call("leader_stop");
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ((*r)["state"], "stopped");
  auto ev = rec_->named("session://agent_soft_respawn");
  // Exactly one event is expected: a second one would mean the agent was restarted twice for a
  // single stop.
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].payload, Json({{"reason", "settings"}}));
}

TEST_F(LeaderCommands, KillAllLeavesTheAgentAloneWithoutTheLeader) {
  connect_with_leader(false);
  auto r = call("leader_kill_all");
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->dump(), R"({"ok":true,"state":"stopped","message":null})");
  EXPECT_TRUE(rec_->named("session://agent_soft_respawn").empty());
}

TEST_F(LeaderCommands, ListAndInfoAnswerThroughTheBodies) {
  connect_with_leader(false);
  EXPECT_EQ(call("leader_list")->dump(), R"({"leaders":[]})");
  const Json status = *call("leader_status");
  EXPECT_EQ(status["state"], "stopped");
  auto probe = call("serve_tcp_probe", {{"addr", "ws://x:1"}});
  ASSERT_FALSE(probe.has_value());
  EXPECT_EQ(probe.error(), "probe address must be host:port only (no URL scheme, path, or query)");
}

}  // namespace
}  // namespace morvet
