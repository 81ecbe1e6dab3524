// The managed setup, hook, MCP, permission rule and last session commands through their bodies.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "commands/app_context.hpp"
#include "commands/bindings.hpp"
#include "core/store_lock.hpp"
#include "mcp/inject.hpp"
#include "mcp/server_list.hpp"
#include "session_manager/manager.hpp"
#include "stores/settings.hpp"
#include "support/command_bodies.hpp"
#include "support/fake_agent.hpp"
#include "support/recording_emitter.hpp"
#include "support/session_fixtures.hpp"
#include "support/temp_home.hpp"

namespace morvet {
namespace {

using namespace morvet::test;

// Checks the MCP, hook, permission rule, last session and setup commands by calling their bodies
// and then reading what they leave on disk: the agent's config file, the hook folders and the
// settings store. The tests on this class need no running agent. HooksSetupLive, further down,
// adds a session manager connected to a scripted agent, for the commands that must also reach a
// live session.
class HooksSetupCommands : public test::CommandBodiesTest {};

TEST_F(HooksSetupCommands, McpAddAnswerTableAndRefusedEnvKeys) {
  auto added = call("mcp_add", {{"name", " fs "}, {"command", " npx "}, {"args", {"-y", "srv"}}, {"env", {{"B", "1"}, {"a", "2\x01"}}}});
  ASSERT_TRUE(added) << added.error();
  EXPECT_EQ(added->dump(), R"({"args":["-y","srv"],"command":"npx","enabled":true,"name":"fs","ok":true,"transport":"stdio"})");
  EXPECT_EQ(read_file(agent_config()),
            "[mcp_servers.fs]\ncommand = \"npx\"\nargs = [\"-y\", \"srv\"]\nenabled = true\n\n"
            "[mcp_servers.fs.env]\nB = \"1\"\na = \"2\\u0001\"\n");
  // The snapshot shows that a refused key leaves the file untouched, so the check has to come
  // before any write.
  const std::string before = read_file(agent_config());
  // The refused keys hold an equals sign, hold a line break that would start a new table if
  // written as is, begin with a digit, or are empty.
  for (const char* key : {"K=V", "K\n[mcp_servers.evil]", "1ABC", ""}) {
    EXPECT_FALSE(call("mcp_add", {{"name", "other"}, {"command", "c"}, {"env", {{key, "v"}}}})) << key;
  }
  EXPECT_EQ(read_file(agent_config()), before);
  // The padded name still finds "fs", and removal takes the env table along with the main one,
  // which leaves the file empty.
  EXPECT_EQ(call("mcp_remove", {{"name", "  fs "}})->dump(), R"({"name":"fs","ok":true})");
  EXPECT_EQ(read_file(agent_config()), "");
  EXPECT_EQ(call("mcp_remove", {{"name", "  "}}).error(), "MCP server name required");
}

TEST_F(HooksSetupCommands, HookTrialTable) {
  // The canonical root keeps other links out of these paths, so link.sh is the one case about
  // following a link.
  const fs::path hooks = fs::canonical(home_.root()) / "home" / ".zivo" / "hooks";
  fs::create_directories(hooks);
  auto script = [&](const std::string& name, const std::string& body) {
    write_file(hooks / name, "#!/bin/sh\n" + body + "\n");
    ::chmod((hooks / name).c_str(), 0755);
    return (hooks / name).string();
  };
  write_file(home_.root() / "outside.sh", "#!/bin/sh\necho out\n");
  // The link sits inside the hooks folder but its target does not, so judging the path by its
  // spelling alone would let it run.
  ASSERT_EQ(::symlink((home_.root() / "outside.sh").c_str(), (hooks / "link.sh").c_str()), 0);
  // The scripts call cat and sleep by bare name, so the system folders must be on PATH.
  ScopedEnv path{"PATH", "/usr/bin:/bin"};
  struct Case {
    std::string path;
    Json extra;
    std::string reason;   // "" for ok
    std::string message;
    std::string out;
  };
  // 32,767 letters plus two quotes make 32,769 bytes, one over the limit of 32,768.
  const std::string big = "\"" + std::string(32767, 'x') + "\"";  // 32,769 bytes of JSON
  // Each row is one outcome. hang.sh sleeps for 30 seconds against a limit of 1, the key printed
  // by secret.sh must come back redacted, and closer.sh shuts its stdin without reading about
  // 20,000 bytes, which must still count as success.
  const std::vector<Case> cases = {
      {script("ok.sh", "cat >/dev/null; echo done"), {{"stdinJson", big}}, "stdin_too_large",
       "stdin exceeds 32768 byte limit (got 32769)", ""},
      {(hooks / "link.sh").string(), Json::object(), "path_outside_hooks",
       "refused: path is outside user/project hooks directories", ""},
      {script("three.sh", "exit 3"), Json::object(), "exit_nonzero", "exit 3", ""},
      {script("hang.sh", "sleep 30"), {{"timeoutSecs", 1}}, "timeout", "timed out after 1s", ""},
      {script("secret.sh", "echo API_KEY=x"), Json::object(), "", "", "API_KEY= [REDACTED]\n"},
      {script("closer.sh", "exec 0<&-; echo closed"), {{"stdinJson", "{\"a\":\"" + std::string(20000, '1') + "\"}"}}, "", "",
       "closed\n"},
  };
  for (const auto& c : cases) {
    Json args = c.extra;
    args["path"] = c.path;
    auto r = call("hooks_try_run", args);
    ASSERT_TRUE(r) << c.path;
    // An absent reason or message reads as "", which is what the successful rows expect.
    EXPECT_EQ(r->value("reason", ""), c.reason) << c.path;
    EXPECT_EQ(r->value("message", ""), c.message) << c.path;
    if (c.reason.empty()) {
      EXPECT_EQ((*r)["ok"], true) << c.path;
      EXPECT_EQ((*r)["stdout"], c.out) << c.path;
    }
  }
}

TEST_F(HooksSetupCommands, HookFolderCommands) {
  // No hooks folder exists yet, and without create the command must report the path instead of
  // making it.
  EXPECT_EQ(call("hooks_open_dir", Json::object()).error(),
            "hooks folder not found: " + (home_.home() / ".zivo" / "hooks").string() + " (use Create folder first)");
  // The scope is trimmed to choose the folder but returned exactly as it was given.
  EXPECT_EQ(call("hooks_ensure_dir", {{"scope", " user "}})->dump(),
            Json({{"path", (home_.home() / ".zivo" / "hooks").string()}, {"scope", " user "}}).dump());
  EXPECT_EQ(call("hooks_ensure_dir", {{"scope", "project"}, {"projectPath", "  "}}).error(),
            "project path required for project hooks");
  write_file(home_.home() / ".zivo" / "hooks" / "b.sh", "");
  write_file(home_.home() / ".zivo" / "hooks" / "A.sh", "");
  write_file(home_.home() / ".zivo" / "hooks" / "a.sh", "");
  const fs::path opened = home_.root() / "opened";
  // The opener writes a .tmp file and renames it, so once "opened" exists its text is complete;
  // the wait below relies on this.
  home_.add_program("xdg-open", "echo \"$1\" > " + opened.string() + ".tmp; /bin/mv " + opened.string() + ".tmp " + opened.string());
  const fs::path project = home_.root() / "proj";
  // The project folder does not exist yet: create has to make the whole path, after the spaces
  // around projectPath are trimmed.
  auto made = call("hooks_open_dir", {{"scope", "project"}, {"projectPath", " " + project.string() + " "}, {"create", true}});
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ((*made)["path"], (project / ".zivo" / "hooks").string());
  // Waits at most 300 times 10 ms, about 3 seconds, for the opener to finish.
  for (int i = 0; i < 300 && !fs::exists(opened); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(read_file(opened), (project / ".zivo" / "hooks").string() + "\n");
  // A blank projectPath counts as none, so only the user's hooks are listed and projectDir is left
  // out.
  auto listed = call("hooks_list", {{"projectPath", "   "}});
  std::vector<std::string> names;
  for (const auto& h : (*listed)["hooks"]) names.push_back(h["name"]);
  // The files were made in the order b, A, a, while the list must come back sorted.
  EXPECT_EQ(names, (std::vector<std::string>{"A.sh", "a.sh", "b.sh"}));
  EXPECT_FALSE(listed->contains("projectDir"));
}

TEST_F(HooksSetupCommands, PermissionRulesEscapesAndTheEmptySection) {
  // The extra blank lines at the end must shrink to one before the new section, and empty lists
  // are still written out.
  write_file(agent_config(), "model = \"m\"\n\n\n");
  auto empty = call("permission_rules_set", {{"allow", Json::array()}, {"deny", Json::array()}, {"ask", Json::array()}});
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(read_file(agent_config()), "model = \"m\"\n\n[permission]\ndeny = []\nask = []\nallow = []\n");
  // The bell literal is split in two because the "de" of "del" would otherwise be read as more hex
  // digits of \x07.
  const std::vector<std::string> odd = {"q\"uote", "back\\slash", "cr\rlf\nend", "tab\there", "bell\x07" "del\x7F"};
  // The three deny entries become one: the first is trimmed, the empty one dropped and the repeat
  // removed.
  auto set = call("permission_rules_set", {{"allow", odd}, {"deny", {"  Bash(rm)  ", "", "Bash(rm)"}}, {"ask", Json::array()}});
  ASSERT_TRUE(set) << set.error();
  const std::string text = read_file(agent_config());
  EXPECT_NE(text.find("\"bell\\u0007del\\u007F\","), std::string::npos) << text;
  // No raw control character below 0x20 may remain except the line feeds that separate lines; 0x7F
  // lies outside this test and is covered by the search above.
  for (char c : text) EXPECT_FALSE(static_cast<unsigned char>(c) < 0x20 && c != '\n') << text;
  auto got = call("permission_rules_get");
  ASSERT_TRUE(got);
  // Reading the odd rules back unchanged proves that each escape is undone on load.
  EXPECT_EQ((*got)["allow"], Json(odd));
  EXPECT_EQ((*got)["deny"], Json({"Bash(rm)"}));
  EXPECT_EQ((*got)["fileExists"], true);
}

TEST_F(HooksSetupCommands, LastSessionIsWrittenOnlyWhenItChanges) {
  ASSERT_TRUE(call("settings_remember_last_session", {{"sessionId", "s1"}, {"projectId", "p1"}}));
  // The write counter is the evidence here, since a rewrite with equal content would not show in
  // the file.
  const uint64_t writes = store_writes_of(settings_path());
  // " s1 " trims to the stored id and the project is the same, so nothing is written.
  EXPECT_EQ(*call("settings_remember_last_session", {{"sessionId", " s1 "}, {"projectId", "p1"}}), Json(nullptr));
  EXPECT_EQ(store_writes_of(settings_path()), writes);
  // Ids are case sensitive, so "S1" is a change, and leaving out projectId clears the stored one
  // in the same write.
  ASSERT_TRUE(call("settings_remember_last_session", {{"sessionId", "S1"}}));
  EXPECT_EQ(store_writes_of(settings_path()), writes + 1);
  EXPECT_EQ(load_settings().lastSessionId, "S1");
  EXPECT_FALSE(load_settings().lastProjectId);
  ASSERT_TRUE(call("settings_remember_last_session", {{"sessionId", "  "}, {"projectId", nullptr}}));
  EXPECT_FALSE(load_settings().lastSessionId);
  // Both ids are already clear, so this call adds no write: the count stays at two, one for "S1"
  // and one for the blank id.
  ASSERT_TRUE(call("settings_remember_last_session", Json::object()));
  EXPECT_EQ(store_writes_of(settings_path()), writes + 2);
}

// Adds a real SessionManager with short timings and a recording emitter. A test calls
// connect_agent first, then runs a command and checks the recorded events or the messages the fake
// agent received.
class HooksSetupLive : public HooksSetupCommands {
 protected:
  HooksSetupLive() {
    app_.sessions = m_;
    app_.events = rec_;
    // The manager asks this callback for a project's servers, which is how an entry saved by
    // mcp_add can reach the live session.
    m_->set_mcp_servers_for_project([](const std::string& p) -> Result<Json> { return build_session_mcp_servers(p); });
  }
  // Agents are stopped here, while the fake agent and the project folder still exist; the members
  // are destroyed only after TearDown.
  void TearDown() override { m_->recycle_all_agents(nullptr, "test"); }
  // Here cli scripts how the fake program answers plain runs such as setup, while steps script the
  // session itself. The program must exist and be set in the settings before connect, which starts
  // it.
  void connect_agent(const Json& cli, bool answers_hot_update) {
    Json steps = handshake_steps();
    if (answers_hot_update) steps.push_back(step("_z.od/session/update_mcp_servers", Json::object()));
    fake_ = std::make_unique<FakeAgent>(Json{{"version", "morvet 9.9.9"}, {"steps", steps}, {"cli", cli}});
    ASSERT_TRUE(update_settings([&](AppSettings& s) {
      s.manualCliPath = fake_agent_path().string();
      return Status{};
    }));
    auto r = m_->connect(rec_, project_.path().string(), std::nullopt, std::nullopt);
    ASSERT_TRUE(r.has_value()) << r.error();
    // Events from connecting are dropped, so the tests count only what their command causes.
    rec_->clear();
  }
  ScopedEnv no_mock_{"MORVET_GUI_ACP", std::nullopt};
  TempDir project_;
  std::unique_ptr<FakeAgent> fake_;
  std::shared_ptr<SessionManager> m_ = std::make_shared<SessionManager>(quick_mcp_session_timings());
  std::shared_ptr<RecordingEmitter> rec_ = std::make_shared<RecordingEmitter>();
};

TEST_F(HooksSetupLive, SilentSetupAppliesAndRespawnsTheLiveAgent) {
  // With exit code 0, setup must report success and also cause exactly one soft respawn, with the
  // reason "settings".
  connect_agent({{"setup", {{"exit", 0}}}}, false);
  auto r = call("setup_install");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->dump(), R"({"error":null,"errorKind":null,"message":"Applied managed configuration.","ok":true})");
  auto ev = rec_->named("session://agent_soft_respawn");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].payload, Json({{"reason", "settings"}}));
}

TEST_F(HooksSetupLive, FailedSetupLeavesTheAgentAlone) {
  connect_agent({{"setup", {{"exit", 1}}}}, false);
  auto r = call("setup_install");
  // The failure is reported inside the answer as ok false with an error kind, and no respawn may
  // follow.
  EXPECT_EQ(r->dump(), R"({"error":"Could not install managed configuration","errorKind":"other","message":null,"ok":false})");
  EXPECT_TRUE(rec_->named("session://agent_soft_respawn").empty());
}

TEST_F(HooksSetupLive, McpAddHotUpdatesTheLiveAgent) {
  // The agent must answer the update request here, so the extra step is scripted.
  connect_agent(Json::object(), true);
  ASSERT_TRUE(call("mcp_add", {{"name", "fs"}, {"command", "npx"}}));
  EXPECT_EQ(rec_->named("session://mcp_hot_updated").size(), 1u);
  auto sent = fake_->received_method("_z.od/session/update_mcp_servers");
  ASSERT_EQ(sent.size(), 1u);
  bool has_fs = false;
  // The list is searched for "fs" rather than compared whole, so other servers in it do not
  // matter.
  for (const auto& s : sent[0]["params"]["mcpServers"]) has_fs = has_fs || s["name"] == "fs";
  EXPECT_TRUE(has_fs);
}

}  // namespace
}  // namespace morvet
