// The built morvet-gui opening a session whose main model comes from a custom provider, with official
// credentials stored: session/new carries the workbench's own auxiliary MCP server first.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>

#include "core/json.hpp"
#include "core/process.hpp"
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

  static Json agent_scenario() {
    return Json{{"version", "zivo 0.2.120"},
                {"cli", {{"mcp list --json", {{"stdout", "[]"}}}}},
                {"answer",
                 {{"initialize", Json::object()},
                  {"authenticate", Json::object()},
                  {"session/new", {{"sessionId", "agent-1"}}},
                  {"session/set_mode", Json::object()},
                  {"session/set_model", Json::object()}}}};
  }

  // Connects one session through the running binary and returns the mcpServers its session/new sent.
  Json connect_session(test::FakeAgent& fake, test::KeyedClient& c) {
    const std::string sid = c.result("session_create")["id"];
    c.call("session_connect", {{"sessionId", sid}});
    EXPECT_TRUE(fake.wait_received([](const std::vector<Json>& lines) {
      for (const auto& l : lines)
        if (l.value("method", "") == "session/new") return true;
      return false;
    }));
    auto sent = fake.received_method("session/new");
    return sent.empty() ? Json() : sent[0]["params"]["mcpServers"];
  }

  Proc launch_app(const std::filesystem::path& exe = MORVET_GUI_EXE, const std::filesystem::path& cwd = {}) {
    Proc app = test::launch_argv({exe.string(), "--start-in-tray"}, err_, cwd);
    EXPECT_TRUE(wait_for([&] { return std::filesystem::exists(sock_) && std::filesystem::exists(key_path_); }));
    return app;
  }

  // The mcpServers of the session/new that one session's connection sent through the running binary
  // (`exe`, started in `cwd`, when given).
  Json session_new_servers(const std::filesystem::path& exe = MORVET_GUI_EXE, const std::filesystem::path& cwd = {}) {
    test::FakeAgent fake(agent_scenario());
    test::ScopedEnv no_mock("MORVET_GUI_ACP", std::nullopt);
    Proc app = launch_app(exe, cwd);
    test::KeyedClient c(sock_, key());
    const Json servers = connect_session(fake, c);
    EXPECT_EQ(::kill(app.pid, SIGTERM), 0);
    EXPECT_EQ(app.wait_exit(20s), 0);
    return servers;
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

// A login made and a key saved while a session runs reach the auxiliary server's next call: its agent CLI
// runs in the official home, which the workbench has prepared again from them.
TEST_F(OfficialAuxBinary, ANewLoginAndKeyReachTheAuxiliaryServersNextCall) {
  namespace fs = std::filesystem;
  test::FakeAgent fake(agent_scenario());
  test::ScopedEnv no_mock("MORVET_GUI_ACP", std::nullopt);
  Proc app = launch_app();
  test::KeyedClient c(sock_, key());
  const Json servers = connect_session(fake, c);
  ASSERT_TRUE(servers.is_array() && !servers.empty()) << servers.dump();
  const Json aux = servers[0];
  ASSERT_EQ(aux["name"], "official-aux");
  const fs::path aux_home = aux["env"][0]["value"].get<std::string>();

  const std::string fresh_login = R"({"tokens":{"id_token":"fresh-login"}})";
  test::write_file(home_.home() / ".zivo" / "auth.json", fresh_login);
  const Json saved = c.call("secrets_set", {{"officialApiKey", "sk-fresh"}});
  ASSERT_TRUE(saved.contains("result")) << saved.dump();
  EXPECT_TRUE(wait_for([&] {
    std::error_code ec;
    if (!fs::exists(aux_home / "auth.json", ec)) return false;
    return test::read_file(aux_home / "auth.json") == fresh_login &&
           test::read_file(aux_home / "config.toml").find("api_key = \"sk-fresh\"") != std::string::npos;
  })) << test::read_file(aux_home / "config.toml");

#ifdef MORVET_NODE_PROGRAM
  // The server as the agent starts it, with the element's environment; its CLI shows what it finds.
  const fs::path cli = home_.root() / "aux-cli";
  test::write_file(cli,
                   "#!/bin/sh\n/bin/cat \"$MORVET_HOME/auth.json\"; /bin/grep api_key \"$MORVET_HOME/config.toml\"\n");
  fs::permissions(cli, fs::perms::owner_all);
  Command server(MORVET_NODE_PROGRAM, {aux["args"][0].get<std::string>()});
  for (const auto& e : aux["env"]) server.set_env(e["name"].get<std::string>(), e["value"].get<std::string>());
  server.set_env("OFFICIAL_AUX_CLI", cli.string());
  server.stdin_mode = Stdio::Pipe;
  server.stderr_mode = Stdio::Null;
  const Json call = {{"jsonrpc", "2.0"},
                     {"id", 1},
                     {"method", "tools/call"},
                     {"params", {{"name", "web_search"}, {"arguments", {{"query", "news"}}}}}};
  auto child = spawn(server);
  ASSERT_TRUE(child) << child.error();
  ASSERT_TRUE(child->write_stdin(call.dump() + "\n"));
  // Its input stays open until the reply is in: an ended input stops the calls in flight.
  std::string reply;
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (reply.find('\n') == std::string::npos && std::chrono::steady_clock::now() < until) {
    pollfd p{child->stdout_fd(), POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(child->stdout_fd(), buf, sizeof buf);
    if (n <= 0) break;
    reply.append(buf, static_cast<size_t>(n));
  }
  child->close_stdin();
  (void)child->wait_for(10s);
  EXPECT_NE(reply.find("fresh-login"), std::string::npos) << reply;
  EXPECT_NE(reply.find("sk-fresh"), std::string::npos) << reply;
#endif

  EXPECT_EQ(::kill(app.pid, SIGTERM), 0);
  EXPECT_EQ(app.wait_exit(20s), 0);
}

}  // namespace
}  // namespace morvet
