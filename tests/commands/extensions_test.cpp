// The extension switch commands: what they store, and how a changed MCP switch reaches the live agent.
#include <gtest/gtest.h>

#include <fstream>

#include "commands/app_context.hpp"
#include "commands/bindings.hpp"
#include "core/paths.hpp"
#include "mcp/inject.hpp"
#include "mcp/server_list.hpp"
#include "session_manager/manager.hpp"
#include "stores/settings.hpp"
#include "support/command_bodies.hpp"
#include "support/fake_agent.hpp"
#include "support/recording_emitter.hpp"
#include "support/session_fixtures.hpp"
#include "support/temp_home.hpp"
#include "support/thread_waits.hpp"

namespace morvet {
namespace {

using namespace morvet::test;

// Runs the extension, plugin and inspection commands by name against a temporary home and checks
// the answers, the agent's config file, the recorded events and the CLI runs. Tests without a live
// agent script the CLI through use_cli, where each call starts a new fake with its own record.
// Tests with one connect a session manager to a scripted fake agent first and then watch which
// event a command causes. Helpers that read the record need a fake to exist, so use_cli has to
// come before them.
class ExtensionsCommands : public test::CommandBodiesTest {};

TEST_F(ExtensionsCommands, SwitchesAreStoredTrimmedAndAnswered) {
  EXPECT_EQ(call("extensions_get")->dump(), R"({"mcp":{},"skills":{}})");
  EXPECT_EQ(call("extensions_set_skill", {{"name", "  s1 "}, {"enabled", false}})->dump(), R"({"mcp":{},"skills":{"s1":false}})");
  // Names are trimmed and blank ones dropped, while s1, which is not in the list, keeps its stored
  // false.
  EXPECT_EQ(call("extensions_enable_all_skills", {{"names", {"a", "", " b "}}})->dump(),
            R"({"mcp":{},"skills":{"a":true,"b":true,"s1":false}})");
  EXPECT_FALSE(fs::exists(agent_config()));  // skills never touch the agent's configuration
  EXPECT_EQ(call("extensions_set_mcp", {{"name", "m"}, {"enabled", false}})->dump(),
            R"({"mcp":{"m":false},"skills":{"a":true,"b":true,"s1":false}})");
  EXPECT_EQ(read_file(agent_config()), "[mcp_servers.m]\nenabled = false\n");
  EXPECT_EQ((*call("extensions_enable_all_mcp", {{"names", {"m", "n"}}}))["mcp"].dump(), R"({"m":true,"n":true})");
  // Both switches end up in one file: the existing table of m is updated and a table for n is
  // added behind it.
  EXPECT_EQ(read_file(agent_config()), "[mcp_servers.m]\nenabled = true\n[mcp_servers.n]\nenabled = true\n");
}

class ExtensionsLive : public ExtensionsCommands {
 protected:
  ExtensionsLive() {
    app_.sessions = m_;
    app_.events = rec_;
    // The manager asks this hook for a project's servers, so the list it sends comes from the same
    // config file the switch command writes.
    m_->set_mcp_servers_for_project([](const std::string& p) -> Result<Json> { return build_session_mcp_servers(p); });
  }
  // The agents are recycled here, while the fake agent and the project folder are still alive; the
  // members are destroyed after this returns.
  void TearDown() override { m_->recycle_all_agents(nullptr, "test"); }
  // Without the extra step the fake has no scripted reply to the update request, which is how a
  // test makes the hot update fail. The handshake steps come first because the agent has to be
  // connected by then.
  void connect_agent(bool answers_hot_update) {
    Json steps = handshake_steps();
    if (answers_hot_update) steps.push_back(step("_z.od/session/update_mcp_servers", Json::object()));
    fake_.reset();
    fake_ = std::make_unique<FakeAgent>(Json{{"version", "morvet 9.9.9"}, {"steps", steps}});
    ASSERT_TRUE(update_settings([&](AppSettings& s) {
      s.manualCliPath = fake_agent_path().string();
      return Status{};
    }));
    auto r = m_->connect(rec_, project_.path().string(), std::nullopt, std::nullopt);
    ASSERT_TRUE(r.has_value()) << r.error();
    // Connecting may emit events of its own; clearing them lets the tests compare exact counts.
    rec_->clear();
  }
  // Placed before m_ in the class, so the variable is set up before the manager is constructed.
  ScopedEnv no_mock_{"MORVET_GUI_ACP", std::nullopt};
  TempDir project_;
  std::unique_ptr<FakeAgent> fake_;
  std::shared_ptr<SessionManager> m_ = std::make_shared<SessionManager>(quick_mcp_session_timings());
  std::shared_ptr<RecordingEmitter> rec_ = std::make_shared<RecordingEmitter>();
};

TEST_F(ExtensionsLive, McpSwitchHotUpdatesTheLiveAgent) {
  // The entry needs a command as well as a switch, so that the request checked at the end has a
  // server in it.
  write_file(agent_config(), "[mcp_servers.m]\ncommand = \"run\"\n");
  connect_agent(true);
  ASSERT_TRUE(call("extensions_set_mcp", {{"name", "m"}, {"enabled", true}}));
  EXPECT_EQ(rec_->named("session://mcp_hot_updated").size(), 1u);
  // The two events exclude each other here: an agent that took the new list has no need of a
  // respawn.
  EXPECT_TRUE(rec_->named("session://agent_soft_respawn").empty());
  auto sent = fake_->received_method("_z.od/session/update_mcp_servers");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["params"]["mcpServers"][0]["name"], "m");
}

TEST_F(ExtensionsLive, McpSwitchSoftRespawnsWhenTheHotUpdateFails) {
  // No reply to the update is scripted, so the same command that hot-updates in the test above
  // ends in a single respawn event.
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
  // A failed list returns without waiting for the inspection run beside it, which ends (its child and
  // that child's record included) before the home goes back.
  void TearDown() override {
    // EXPECT rather than ASSERT, so the second thread name is still waited for when the first one
    // times out.
    for (const char* name : {"plugin-list", "plugin-inspect"})
      EXPECT_TRUE(wait_for_threads_to_end(name)) << name << " still runs";
  }
  // Each key of cli is a full argument line such as "plugin enable tools", matched with the exit
  // code and output to play back.
  void use_cli(const Json& cli) {
    fake_.reset();  // first, so that its environment is restored before the new one is set
    fake_ = std::make_unique<FakeAgent>(Json{{"version", "zivo 0.2.120"}, {"cli", cli}});
    ASSERT_TRUE(update_settings([](AppSettings& s) {
      s.manualCliPath = fake_agent_path().string();
      return Status{};
    }));
  }
  // Returns the argument lists of the recorded plugin runs in file order. Other runs, such as
  // "inspect --json", are left out, so the counts in the tests are not disturbed by them.
  // Unparsable lines are skipped, since parsing without exceptions yields a value that is not an
  // object.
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
  // The blank name is trimmed to nothing, which for an update stands for all plugins and not for a
  // missing argument.
  EXPECT_EQ(call("plugin_update", {{"name", "  "}}).error(), "failed to update plugin(s): all");
  ASSERT_EQ(runs().size(), 1u);
  EXPECT_EQ(runs()[0].dump(), R"(["plugin","update"])");
  // Outputs longer than either limit: 500 characters are cut to 400 by the update, and 300 to 200
  // by the enable.
  use_cli({{"plugin update p", {{"stdout", std::string(500, 'x')}}}, {"plugin enable p", {{"stdout", std::string(300, 'y')}}}});
  auto updated = call("plugin_update", {{"name", " p "}});
  ASSERT_TRUE(updated) << updated.error();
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
  // Has to come before the valid uninstall, whose run is recorded even though it fails.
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
  // Three sources meet here. The list gives the two plugins, the inspection report gives b its
  // scope, and the config file turns b off. The id "demo@mkt" yields name demo and marketplace
  // mkt.
  EXPECT_EQ(listed->dump(),
            R"({"plugins":[{"enabled":false,"name":"b","scope":"project","status":"installed"},{"enabled":true,"marketplace":"mkt","name":"demo","repoKey":"demo@mkt","scope":"mkt","source":"demo@mkt","status":"installed"}]})");
  use_cli({{"plugin list --json", {{"exit", 3}, {"stderr", "boom"}}}});
  // The command itself succeeds and carries the CLI's stderr in the error field, so a caller has
  // to look there and not just at the result.
  EXPECT_EQ(call("plugins_list")->dump(), R"({"error":"boom","plugins":[]})");
}

// Like call, but with the window the command is invoked from. The name has to be bound, because
// the body is dereferenced without a check.
Result<Json> call_from(CommandBodies& bodies, AppContext& app, const std::string& name, const Json& args,
                       std::string_view window) {
  Invocation inv;
  inv.window = std::string(window);
  return (*bodies.find(name))(app, args, inv);
}

TEST_F(PluginCommands, InstallEnablesTheDerivedName) {
  use_cli({{"plugin install git@host:acme/tools.git --trust", {{"stdout", "fetched"}}}, {"plugin enable tools", Json::object()}});
  // The source is trimmed before it is passed on, and the name is its last path segment without
  // ".git": git@host:acme/tools.git gives tools, which a second run then enables.
  auto installed = call("plugin_install", {{"source", " git@host:acme/tools.git "}});
  ASSERT_TRUE(installed) << installed.error();
  // The two bytes are the UTF-8 middle dot. They sit in an ordinary literal because a raw one
  // would keep the backslashes as text.
  EXPECT_EQ(installed->dump(), std::string(R"({"message":"fetched )") + "\xC2\xB7" + R"( enabled tools","name":"tools","ok":true})");
  ASSERT_EQ(runs().size(), 2u);
  EXPECT_EQ(runs()[1].dump(), R"(["plugin","enable","tools"])");
  use_cli({{"plugin install bad --trust", {{"exit", 1}}}});
  EXPECT_EQ(call("plugin_install", {{"source", "bad"}}).error(), "failed to install plugin from bad");
  EXPECT_EQ(runs().size(), 1u);  // no enable after a failed install
}

TEST_F(PluginCommands, InstallIsRefusedFromAfarAndForOptionLikeSources) {
  use_cli({{"plugin install demo --trust", Json::object()}});
  EXPECT_EQ(call("plugin_install", {{"source", "   "}}).error(), "plugin source required");
  EXPECT_EQ(call("plugin_install", {{"source", "--registry=evil"}}).error(), "plugin source must not start with \"-\"");
  // The same source that is accepted from "main" below is refused for both remote windows, so the
  // window alone decides.
  for (auto window : {kMirrorInvocationWindow, kRemoteControlInvocationWindow}) {
    EXPECT_EQ(call_from(bodies_, app_, "plugin_install", {{"source", "demo"}}, window).error(),
              "installing a plugin is only allowed from the desktop app");
  }
  // Covers all four refusals above; the accepted install that follows would fill the record.
  EXPECT_TRUE(runs().empty());
  EXPECT_TRUE(call_from(bodies_, app_, "plugin_install", {{"source", "demo"}}, "main"));
  // The source does not start with a dash, so it is installed. The segment after the slash does,
  // so no enable follows and the answer keeps the whole source as the name.
  use_cli({{"plugin install acme/-x --trust", Json::object()}});
  auto odd = call("plugin_install", {{"source", "acme/-x"}});
  ASSERT_TRUE(odd) << odd.error();
  EXPECT_EQ((*odd)["name"], "acme/-x");  // a name like an option is never enabled
  EXPECT_EQ(runs().size(), 1u);
}

TEST_F(PluginCommands, ValidateReportsOldAndMissingClis) {
  // No CLI has been set up at this point. That is answered as a report with ok=false and a reason,
  // not as a failed result, and the null path is passed back as null.
  auto missing = call("plugin_validate", {{"pathOrName", nullptr}});
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->dump(), R"({"messages":["Morvet CLI not found"],"ok":false,"path":null,"reason":"cli_missing"})");
  use_cli({{"plugin validate ./p", {{"exit", 2}, {"stderr", "error: unrecognized subcommand 'validate'"}}}});
  auto old = call("plugin_validate", {{"pathOrName", "./p"}});
  ASSERT_TRUE(old);
  EXPECT_EQ((*old)["reason"], "cli_too_old");
  // The message has to name the version the command needs, so the test looks for that number and
  // leaves the wording open.
  EXPECT_NE((*old)["messages"][0].get<std::string>().find("0.2.112"), std::string::npos);
}

// Adds a project folder and a look at the inspection run, which runs() filters out because its
// first argument is not "plugin".
class InspectCommands : public PluginCommands {
 protected:
  TempDir project_;
  // Returns the first record whose arguments are exactly "inspect --json", as a whole object, so
  // that its working directory can be read too. It reads through fake_, so use_cli has to be
  // called first.
  std::optional<Json> inspect_start() const {
    std::ifstream in(fake_->record_path());
    for (std::string line; std::getline(in, line);) {
      Json j = Json::parse(line, nullptr, false);
      if (j.is_object() && j.contains("argv") && j["argv"] == Json::array({"inspect", "--json"})) return j;
    }
    return std::nullopt;
  }
};

TEST_F(InspectCommands, ProjectInspectWithoutAnInspectingCli) {
  auto none = call("project_inspect", {{"projectPath", nullptr}});
  ASSERT_TRUE(none);
  // Pins the number of fields: even without a CLI the answer has its full shape, so a front-end
  // can read each field without testing for it.
  EXPECT_EQ(none->size(), 19u);
  EXPECT_EQ((*none)["error"], "Morvet CLI not found");
  EXPECT_EQ((*none)["plugins"], Json::array());
  EXPECT_FALSE((*none)["modelsHints"].empty());  // the catalogue's seeds
  use_cli({{"inspect --json", {{"exit", 2}, {"stderr", "error: unrecognized subcommand 'inspect'"}}}});
  auto old = call("project_inspect", {{"projectPath", project_.path().string()}});
  ASSERT_TRUE(old);
  // A CLI that is found but does not know the subcommand is no error for the caller, unlike the
  // missing CLI above.
  EXPECT_TRUE((*old)["error"].is_null());
  EXPECT_EQ((*old)["projectPath"], project_.path().string());
  ASSERT_TRUE(inspect_start());
  // The CLI has to run inside the project, since the command line itself carries no path.
  EXPECT_EQ((*inspect_start())["cwd"], project_.path().string());
}

TEST_F(InspectCommands, ProjectInspectReadsTheReport) {
  use_cli({{"inspect --json", {{"stdout", Json{{"zivoVersion", "0.3.0"}, {"plugins", Json::array({Json{{"name", "p"}}})}}}}}});
  auto r = call("project_inspect", Json::object());
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["zivoVersion"], "0.3.0");
  EXPECT_EQ((*r)["plugins"][0]["name"], "p");
  EXPECT_TRUE((*r)["error"].is_null());
}

TEST_F(InspectCommands, McpInspectionFallsBackToTheConfiguredServers) {
  write_file(agent_config(), "[mcp_servers.local]\ncommand = \"node\"\n");
  auto none = call("inspect_mcp", Json::object());
  ASSERT_TRUE(none);
  EXPECT_EQ((*none)["error"], "Morvet CLI not found");
  ASSERT_EQ((*none)["servers"].size(), 1u);
  EXPECT_EQ((*none)["servers"][0]["name"], "local");
  // The first call may have cached the server list; dropping it makes the next one read the config
  // file again.
  invalidate_mcp_server_cache();
  use_cli({{"inspect --json", {{"exit", 2}, {"stderr", "error: unrecognized subcommand 'inspect'"}}}});
  auto old = call("inspect_mcp", {{"projectPath", project_.path().string()}});
  ASSERT_TRUE(old);
  // This answer leaves the field out altogether, where project_inspect sets it to null.
  EXPECT_FALSE(old->contains("error"));
  ASSERT_EQ((*old)["servers"].size(), 1u);
  // The target of a configured server is its command, here "node" from the file written at the
  // start.
  EXPECT_EQ((*old)["servers"][0]["target"], "node");
  use_cli({{"inspect --json", {{"stdout", Json{{"mcpServers", Json::array({Json{{"name", "seen"}}})}}}}}});
  // Once the CLI delivers a report, its servers take the place of the configured one, so "seen"
  // comes first and not "local".
  EXPECT_EQ((*call("inspect_mcp", Json::object()))["servers"][0]["name"], "seen");
}

TEST_F(ExtensionsLive, PluginInstallSoftRespawnsTheLiveAgentBeforeAnswering) {
  connect_agent(false);
  // The CLI replies are added to the scenario file of the running fake. Building a new fake, as
  // use_cli does, would replace the one the live agent is connected to.
  Json scenario = Json::parse(read_file(fake_->scenario_path()));
  scenario["cli"] = {{"plugin install demo@mkt --trust", Json::object()}, {"plugin enable demo", Json::object()}};
  write_file(fake_->scenario_path(), scenario.dump());
  auto r = call("plugin_install", {{"source", "demo@mkt"}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["name"], "demo");
  // Read straight after the call with no wait, so the event has to be emitted before the command
  // answers.
  auto ev = rec_->named("session://agent_soft_respawn");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].payload, Json({{"reason", "settings"}}));
}

}  // namespace
}  // namespace morvet
