// The built morvet-gui opening a session whose main model comes from a custom provider, with official
// credentials stored: session/new carries the workbench's own auxiliary MCP server first.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>

#include "core/json.hpp"
#include "shell/real_binary.hpp"
#include "stores/secrets.hpp"
#include "stores/settings.hpp"
#include "support/fake_agent.hpp"
#include "support/temp_home.hpp"

namespace morvet {
namespace {

using namespace std::chrono_literals;
using test::launch;
using test::Proc;
using test::wait_for;

class OfficialAuxBinary : public test::RealBinary {
 protected:
  void SetUp() override {
    test::write_file(
        home_.app_home() / "agent-home" / "config.toml",
        "[models]\ndefault = \"ds\"\n[model.ds]\nmodel = \"deepseek-chat\"\nbase_url = \"http://127.0.0.1:9/v1\"\n"
        "[mcp_servers.mine]\ncommand = \"run-mine\"\n");
    SecretsFile s;
    s.officialApiKey = "sk-official";
    ASSERT_TRUE(save_secrets(s));
    ASSERT_TRUE(update_settings([](AppSettings& st) {
      st.manualCliPath = test::fake_agent_path().string();
      return Status{};
    }));
    // The test's PATH is its own bin folder: the system's `which` there finds the node put beside it.
    std::filesystem::create_symlink("/usr/bin/which", home_.bin() / "which");
    home_.add_program("node", "exit 0\n");
  }

  // The mcpServers of the session/new that one session's connection sent through the running binary
  // (`exe`, started in `cwd`, when given).
  Json session_new_servers(const std::filesystem::path& exe = MORVET_GUI_EXE, const std::filesystem::path& cwd = {}) {
    test::FakeAgent fake(Json{{"version", "zivo 0.2.120"},
                              {"cli", {{"mcp list --json", {{"stdout", "[]"}}}}},
                              {"answer",
                               {{"initialize", Json::object()},
                                {"authenticate", Json::object()},
                                {"session/new", {{"sessionId", "agent-1"}}},
                                {"session/set_mode", Json::object()},
                                {"session/set_model", Json::object()}}}});
    test::ScopedEnv no_mock("MORVET_GUI_ACP", std::nullopt);
    Proc app = test::launch_argv({exe.string(), "--start-in-tray"}, err_, cwd);
    EXPECT_TRUE(wait_for([&] { return std::filesystem::exists(sock_) && std::filesystem::exists(key_path_); }));
    test::KeyedClient c(sock_, key());
    const std::string sid = c.result("session_create")["id"];
    c.call("session_connect", {{"sessionId", sid}});
    EXPECT_TRUE(fake.wait_received([](const std::vector<Json>& lines) {
      for (const auto& l : lines)
        if (l.value("method", "") == "session/new") return true;
      return false;
    }));
    EXPECT_EQ(::kill(app.pid, SIGTERM), 0);
    EXPECT_EQ(app.wait_exit(20s), 0);
    auto sent = fake.received_method("session/new");
    return sent.empty() ? Json() : sent[0]["params"]["mcpServers"];
  }
};

TEST_F(OfficialAuxBinary, SessionNewCarriesTheAuxiliaryServerFirst) {
  const std::string aux_home = (home_.app_home() / "agent-home-official").string();
  const Json want = {
      {"args",
       {std::filesystem::canonical(std::filesystem::path(MORVET_TEST_SOURCE_DIR) / "scripts/official-aux-mcp.mjs")
            .string()}},
      {"command", (home_.bin() / "node").string()},
      {"env", Json::array({Json{{"name", "OFFICIAL_AUX_HOME"}, {"value", aux_home}},
                           Json{{"name", "OFFICIAL_AUX_MODEL"}, {"value", "morvet-2.1"}},
                           Json{{"name", "OFFICIAL_AUX_CLI"}, {"value", test::fake_agent_path().string()}},
                           Json{{"name", "MORVET_HOME"}, {"value", aux_home}}})},
      {"name", "official-aux"}};

  // The user's own servers stay out by default.
  const Json alone = session_new_servers();
  ASSERT_TRUE(alone.is_array()) << alone.dump();
  ASSERT_EQ(alone.size(), 1u) << alone.dump();
  EXPECT_EQ(alone[0], want);

  ASSERT_TRUE(update_settings([](AppSettings& st) {
    st.officialAuxWithUserMcp = true;
    return Status{};
  }));
  const Json with_user = session_new_servers();
  ASSERT_EQ(with_user.size(), 2u) << with_user.dump();
  EXPECT_EQ(with_user[0], want);
  EXPECT_EQ(with_user[1]["name"], "mine");
  EXPECT_EQ(with_user[1]["command"], "run-mine");
}

// A program outside its build folder (an installed copy) started inside a cloned repository that holds
// the script's name, in its scripts/ and in its parent's: the agent is handed neither.
TEST_F(OfficialAuxBinary, AScriptOfTheCurrentFolderIsNeverTheAuxiliaryServer) {
  namespace fs = std::filesystem;
  const fs::path outer = home_.root() / "clones";
  const fs::path repo = outer / "repo";
  for (const fs::path& d : {repo, outer}) test::write_file(d / "scripts" / "official-aux-mcp.mjs", "process.exit(0)\n");
  const fs::path copy = home_.root() / "installed" / "morvet-gui";
  fs::create_directories(copy.parent_path());
  std::error_code ec;
  fs::create_hard_link(MORVET_GUI_EXE, copy, ec);
  if (ec) fs::copy_file(MORVET_GUI_EXE, copy);

  const Json servers = session_new_servers(copy, repo);
  ASSERT_TRUE(servers.is_array()) << servers.dump();
  for (const auto& s : servers) {
    EXPECT_NE(s.value("name", ""), "official-aux") << servers.dump();
    EXPECT_EQ(s.dump().find("clones"), std::string::npos) << servers.dump();
  }
}

}  // namespace
}  // namespace morvet
