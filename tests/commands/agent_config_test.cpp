// The agent configuration editor commands: what a set writes, its refusals, and what it does to the live agent.
#include <gtest/gtest.h>

#include "agent_config/agent_home_config.hpp"
#include "commands/app_context.hpp"
#include "commands/body.hpp"
#include "session_manager/live_slot_seam.hpp"
#include "session_manager/manager.hpp"
#include "stores/settings.hpp"
#include "support/fake_agent.hpp"
#include "support/recording_emitter.hpp"
#include "support/session_fixtures.hpp"
#include "support/temp_home.hpp"

namespace morvet {

void bind_agent_config_commands(CommandBodies& bodies);

namespace {

using namespace morvet::test;

Json editor_handshake() { return Json{{"version", "zivo 0.2.120"}, {"steps", handshake_steps()}}; }


class AgentConfigCommands : public HomeTest {
 protected:
  AgentConfigCommands() {
    bind_agent_config_commands(bodies_);
    app_.sessions = m_;
    app_.events = rec_;
  }
  void TearDown() override { m_->recycle_all_agents(nullptr, "test"); }
  Result<Json> call(const std::string& name, const Json& args = Json::object()) {
    return (*bodies_.find(name))(app_, args, Invocation{});
  }
  void connect_live() {
    fake_ = std::make_unique<FakeAgent>(editor_handshake());
    ASSERT_TRUE(update_settings([&](AppSettings& s) {
      s.manualCliPath = fake_agent_path().string();
      return Status{};
    }));
    auto r = m_->connect(rec_, std::nullopt, std::nullopt, std::nullopt);
    ASSERT_TRUE(r.has_value()) << r.error();
    rec_->clear();
  }
  bool live_has_client() {
    bool has = false;
    LiveSlotSeam::with(*m_, [&](std::optional<SessionEntry>& live) { has = live && live->client; });
    return has;
  }
  void set_mode(const char* mode) {
    ASSERT_TRUE(update_settings([&](AppSettings& s) {
      s.sessionDataMode = mode;
      return Status{};
    }));
  }
  std::vector<RecordedEvent> respawns() { return rec_->named("session://agent_soft_respawn"); }

  ScopedEnv no_mock_{"MORVET_GUI_ACP", std::nullopt};
  CommandBodies bodies_;
  AppContext app_;
  std::unique_ptr<FakeAgent> fake_;
  std::shared_ptr<SessionManager> m_ = std::make_shared<SessionManager>(quick_session_timings());
  std::shared_ptr<RecordingEmitter> rec_ = std::make_shared<RecordingEmitter>();
};

TEST_F(AgentConfigCommands, SharedModeRefusesWithoutRespawn) {
  connect_live();
  set_mode(" SHARED ");
  const std::string before = read_file(agent_home_config_path());
  const std::string base = kSharedModeEditRefusal;
  const std::pair<const char*, std::string> cases[] = {
      {"codebase_indexing_set", base + " codebase_indexing"},
      {"privacy_config_set", base + " privacy keys"},
      {"agent_config_edit_set", base},
  };
  for (const auto& [command, text] : cases) {
    auto r = call(command, Json::object());
    ASSERT_FALSE(r) << command;
    EXPECT_EQ(r.error(), text);
  }
  EXPECT_TRUE(respawns().empty());
  EXPECT_TRUE(live_has_client());
  EXPECT_EQ(read_file(agent_home_config_path()), before);
  auto view = call("agent_config_edit_get");
  ASSERT_TRUE(view);
  EXPECT_EQ((*view)["mode"], "shared");
  EXPECT_EQ((*view)["writable"], false);
  EXPECT_EQ((*view)["path"], agent_home_config_path().string());
}

TEST_F(AgentConfigCommands, SetWritesTheCanonicalModeAndRespawnsAnIdleLiveAgent) {
  connect_live();
  auto r = call("agent_config_edit_set", {{"permissionMode", " Accept_Edits "}, {"yolo", nullptr}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["permissionMode"], "acceptEdits");
  EXPECT_NE(read_file(agent_home_config_path()).find("permission_mode = \"acceptEdits\"\n"), std::string::npos)
      << read_file(agent_home_config_path());
  EXPECT_EQ(load_settings().permissionPolicy, "accept_edits");
  auto ev = respawns();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].payload, Json({{"reason", "agent_config_edit"}}));
  EXPECT_FALSE(live_has_client());

  const std::string before = read_file(agent_home_config_path());
  auto bad = call("agent_config_edit_set", {{"permissionMode", " Sometimes "}, {"yolo", true}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(),
            "unsupported permission_mode \u201cSometimes\u201d (allowed: default, acceptEdits, auto, dontAsk, always-approve)");
  EXPECT_EQ(read_file(agent_home_config_path()), before);
}

TEST_F(AgentConfigCommands, StreamingLiveSessionIsLeftAlone) {
  connect_live();
  LiveSlotSeam::with(*m_, [](std::optional<SessionEntry>& live) { live->state = SessionState::Streaming; });
  auto r = call("codebase_indexing_set", {{"enabled", false}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["kind"], "bool");
  EXPECT_EQ((*r)["enabled"], false);
  EXPECT_TRUE(respawns().empty());
  EXPECT_TRUE(live_has_client());
  LiveSlotSeam::with(*m_, [](std::optional<SessionEntry>& live) { live->state = SessionState::Ready; });
  // An empty patch writes nothing and still restarts the idle agent.
  const std::string before = read_file(agent_home_config_path());
  ASSERT_TRUE(call("privacy_config_set", Json::object()));
  EXPECT_EQ(read_file(agent_home_config_path()), before);
  ASSERT_EQ(respawns().size(), 1u);
  EXPECT_EQ(respawns()[0].payload, Json({{"reason", "privacy_config"}}));
}

}  // namespace
}  // namespace morvet
