// The extension switch commands: what they store, and how a changed MCP switch reaches the live agent.
#include <gtest/gtest.h>

#include <fstream>

#include "commands/bindings.hpp"
#include "core/paths.hpp"
#include "mcp/inject.hpp"
#include "mcp/server_list.hpp"
#include "session_manager/app_context.hpp"
#include "session_manager/session_manager.hpp"
#include "stores/settings.hpp"
#include "support/fake_agent.hpp"
#include "support/recording_emitter.hpp"
#include "support/temp_home.hpp"

namespace morvet {
namespace {

using namespace morvet::test;

// Calls the extension and plugin commands by name, as a front-end would, inside a temporary home,
// and compares their JSON answers with what they leave behind: the agent's config file, the
// recorded events and the recorded CLI runs. The base fixture binds the command bodies, and the
// live fixture adds a session manager connected to a scripted fake agent, with delays cut to
// milliseconds. The plugin fixture scripts CLI replies instead. In both derived fixtures the fake
// and the CLI path in the settings have to be in place before the command under test is called.
SessionTimings quick_timings() {
  SessionTimings t;
  t.mock_connect_delay = std::chrono::milliseconds(5);
  t.prewarm_wait = std::chrono::milliseconds(50);
  t.prewarm_poll = std::chrono::milliseconds(10);
  t.mock_step = std::chrono::milliseconds(1);
  t.mcp_update_timeout = std::chrono::seconds(1);
  return t;
}

class ExtensionsCommands : public HomeTest {
 protected:
  // The server cache lives outside the fixture, so a list read under an earlier test's home has to
  // be dropped here.
  ExtensionsCommands() {
    bind_all_commands(bodies_);
    invalidate_mcp_server_cache();
  }
  // An unbound name is reported with the name itself and comes back as a failed result, so a null
  // body is never called.
  Result<Json> call(const std::string& name, const Json& args = Json::object()) {
    const CommandBody* body = bodies_.find(name);
    EXPECT_NE(body, nullptr) << name;
    if (body == nullptr) return fail("unbound");
    return (*body)(app_, args, Invocation{});
  }
  fs::path agent_config() const { return home_.app_home() / "agent-home" / "config.toml"; }
  CommandBodies bodies_;
  AppContext app_;
};

TEST_F(ExtensionsCommands, SwitchesAreStoredTrimmedAndAnswered) {
  EXPECT_EQ(call("extensions_get")->dump(), R"({"mcp":{},"skills":{}})");
  EXPECT_EQ(call("extensions_set_skill", {{"name", "  s1 "}, {"enabled", false}})->dump(), R"({"mcp":{},"skills":{"s1":false}})");
  // The empty name is dropped and " b " is stored as "b". s1 keeps its false, because enabling
  // covers just the names passed in.
  EXPECT_EQ(call("extensions_enable_all_skills", {{"names", {"a", "", " b "}}})->dump(),
            R"({"mcp":{},"skills":{"a":true,"b":true,"s1":false}})");
  EXPECT_FALSE(fs::exists(agent_config()));  // skills never touch the agent's configuration
  EXPECT_EQ(call("extensions_set_mcp", {{"name", "m"}, {"enabled", false}})->dump(),
            R"({"mcp":{"m":false},"skills":{"a":true,"b":true,"s1":false}})");
  EXPECT_EQ(read_file(agent_config()), "[mcp_servers.m]\nenabled = false\n");
  EXPECT_EQ((*call("extensions_enable_all_mcp", {{"names", {"m", "n"}}}))["mcp"].dump(), R"({"m":true,"n":true})");
  // The table of m is changed in place from false to true, not appended a second time, and n gets
  // a new table after it.
  EXPECT_EQ(read_file(agent_config()), "[mcp_servers.m]\nenabled = true\n[mcp_servers.n]\nenabled = true\n");
}

// Pairs a method the fake agent expects with the reply it gives.
Json step(const char* method, Json reply) { return Json{{"expect", method}, {"reply", std::move(reply)}}; }

class ExtensionsLive : public ExtensionsCommands {
 protected:
  ExtensionsLive() {
    app_.sessions = m_;
    app_.events = rec_;
    m_->mcp_servers_for_project = [](const std::string& p) -> Result<Json> { return build_session_mcp_servers(p); };
  }
  // Runs before the members are destroyed, so the agents are recycled while the fake agent and the
  // project folder still exist.
  void TearDown() override { m_->recycle_all_agents(nullptr, "test"); }
  // Connects one agent through the manager. The flag decides whether the script holds a reply to
  // the hot update, which is what separates the two tests below.
  void connect_agent(bool answers_hot_update) {
    Json steps = Json::array({step("initialize", Json::object()), step("authenticate", Json::object()),
                              step("session/new", Json{{"sessionId", "agent-1"}}), step("session/set_mode", Json::object())});
    if (answers_hot_update) steps.push_back(step("_z.od/session/update_mcp_servers", Json::object()));
    // The old fake goes first: assigning straight over it would build the new one before the old
    // one's destructor ran.
    fake_.reset();
    fake_ = std::make_unique<FakeAgent>(Json{{"version", "morvet 9.9.9"}, {"steps", steps}});
    ASSERT_TRUE(update_settings([&](AppSettings& s) {
      s.manualCliPath = fake_agent_path().string();
      return Status{};
    }));
    auto r = m_->connect(rec_, project_.path().string(), std::nullopt, std::nullopt);
    ASSERT_TRUE(r.has_value()) << r.error();
    // Drops the events of the connection itself, so the tests count just those caused by the
    // switch.
    rec_->clear();
  }
  // Declared ahead of m_, so it takes effect before the manager is built and is undone after the
  // manager's pointer is released.
  ScopedEnv no_mock_{"MORVET_GUI_ACP", std::nullopt};
  TempDir project_;
  std::unique_ptr<FakeAgent> fake_;
  std::shared_ptr<SessionManager> m_ = std::make_shared<SessionManager>(quick_timings());
  std::shared_ptr<RecordingEmitter> rec_ = std::make_shared<RecordingEmitter>();
};

TEST_F(ExtensionsLive, McpSwitchHotUpdatesTheLiveAgent) {
  // Gives m a command before the agent connects, so that switching it on has a complete server to
  // send.
  write_file(agent_config(), "[mcp_servers.m]\ncommand = \"run\"\n");
  connect_agent(true);
  ASSERT_TRUE(call("extensions_set_mcp", {{"name", "m"}, {"enabled", true}}));
  EXPECT_EQ(rec_->named("session://mcp_hot_updated").size(), 1u);
  EXPECT_TRUE(rec_->named("session://agent_soft_respawn").empty());
  auto sent = fake_->received_method("_z.od/session/update_mcp_servers");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["params"]["mcpServers"][0]["name"], "m");
}

// The script ends after session/set_mode, so the update request gets no scripted reply and the
// manager falls back to a respawn.
TEST_F(ExtensionsLive, McpSwitchSoftRespawnsWhenTheHotUpdateFails) {
  connect_agent(false);
  ASSERT_TRUE(call("extensions_set_mcp", {{"name", "m"}, {"enabled", false}}));
  auto ev = rec_->named("session://agent_soft_respawn");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].payload, Json({{"reason", "settings"}}));
  EXPECT_TRUE(rec_->named("session://mcp_hot_updated").empty());
}

}  // namespace
}  // namespace morvet

namespace morvet {
namespace {

class PluginCommands : public ExtensionsCommands {
 protected:
  // The keys of cli are whole command lines after the program name, and the values give the exit
  // code, stdout and stderr to play back.
  void use_cli(const Json& cli) {
    fake_.reset();  // first, so that its environment is restored before the new one is set
    fake_ = std::make_unique<FakeAgent>(Json{{"version", "zivo 0.2.120"}, {"cli", cli}});
    ASSERT_TRUE(update_settings([](AppSettings& s) {
      s.manualCliPath = fake_agent_path().string();
      return Status{};
    }));
  }
  // Reads the record file afresh on each call. A line that does not parse becomes a discarded
  // value instead of throwing, fails is_object and is skipped, as are runs whose first argument is
  // not "plugin".
  std::vector<Json> runs() const {
    std::vector<Json> out;
    std::ifstream in(fake_->record_path());
    for (std::string line; std::getline(in, line);) {
      Json j = Json::parse(line, nullptr, false);
      if (j.is_object() && j.contains("argv") && !j["argv"].empty() && j["argv"][0] == "plugin") out.push_back(j["argv"]);
    }
    return out;
  }
  std::unique_ptr<FakeAgent> fake_;
};

TEST_F(PluginCommands, UpdateWithoutANameAndItsFailureText) {
  use_cli({{"plugin update", {{"exit", 1}}}});
  // A blank name means every plugin: the CLI gets no name argument, and the failure text says
  // "all" in its place.
  EXPECT_EQ(call("plugin_update", {{"name", "  "}}).error(), "failed to update plugin(s): all");
  ASSERT_EQ(runs().size(), 1u);
  EXPECT_EQ(runs()[0].dump(), R"(["plugin","update"])");
  use_cli({{"plugin update p", {{"stdout", std::string(500, 'x')}}}, {"plugin enable p", {{"stdout", std::string(300, 'y')}}}});
  auto updated = call("plugin_update", {{"name", " p "}});
  ASSERT_TRUE(updated) << updated.error();
  // Output is cut to a length that depends on the command: 500 characters become 400 for an
  // update, and 300 become 200 for an enable.
  EXPECT_EQ((*updated)["message"], std::string(400, 'x'));
  EXPECT_EQ((*updated)["name"], "p");
  EXPECT_EQ((*updated)["ok"], true);
  EXPECT_EQ((*call("plugin_enable", {{"name", "p"}}))["message"], std::string(200, 'y'));
}

TEST_F(PluginCommands, NamesAreCheckedBeforeTheCliRuns) {
  use_cli({{"plugin uninstall gone --confirm", {{"exit", 1}}}});
  EXPECT_EQ(call("plugin_enable", {{"name", "  "}}).error(), "plugin name required");
  EXPECT_EQ(call("plugin_uninstall", {{"name", "--all"}}).error(), "plugin name must not start with \"-\"");
  EXPECT_EQ(call("plugin_update", {{"name", "-x"}}).error(), "plugin name must not start with \"-\"");
  // Checked before the uninstall below, which does reach the CLI and would add a run.
  EXPECT_TRUE(runs().empty());
  auto gone = call("plugin_uninstall", {{"name", "gone"}});
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), "failed to uninstall plugin gone");
  EXPECT_EQ(runs().back().dump(), R"(["plugin","uninstall","gone","--confirm"])");
}

TEST_F(PluginCommands, ListJoinsTheReportsAndTheDisabledNames) {
  write_file(home_.home() / ".zivo" / "config.toml", "[plugins]\ndisabled = [\n  \"b\",\n]\n");
  use_cli({{"plugin list --json", {{"stdout", Json::array({Json{{"id", "demo@mkt"}}, Json{{"name", "b"}}})}}},
           {"inspect --json", {{"stdout", Json{{"plugins", Json::array({Json{{"name", "b"}, {"scope", "project"}}})}}}}}});
  auto listed = call("plugins_list");
  ASSERT_TRUE(listed);
  // "demo@mkt" is split at the @ into name and marketplace and kept whole as repoKey and source. b
  // takes its scope from the inspection report and its enabled=false from the config file.
  EXPECT_EQ(listed->dump(),
            R"({"plugins":[{"enabled":false,"name":"b","scope":"project","status":"installed"},{"enabled":true,"marketplace":"mkt","name":"demo","repoKey":"demo@mkt","scope":"mkt","source":"demo@mkt","status":"installed"}]})");
  use_cli({{"plugin list --json", {{"exit", 3}, {"stderr", "boom"}}}});
  // A failing list is still a successful result: stderr becomes the error field beside an empty
  // plugin array.
  EXPECT_EQ(call("plugins_list")->dump(), R"({"error":"boom","plugins":[]})");
}

}  // namespace
}  // namespace morvet
