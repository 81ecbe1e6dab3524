// Adding and removing MCP servers, the user server mirror and the Bearer header write.
#include <sys/stat.h>

#include "core/json_strict.hpp"
#include "mcp/bearer.hpp"
#include "mcp/config_tasks.hpp"
#include "mcp/fixture.hpp"
#include "mcp/prefs.hpp"

namespace morvet {
namespace {

using namespace morvet::test;

class McpTasks : public McpTest {};

TEST_F(McpTasks, AddWritesTheBlockAtTheEndAndSwitchesItOn) {
  write_file(agent_config(), "[mcp_servers.s]\nurl = \"old\"\n[mcp_servers.s.headers]\nX = \"1\"\n\n[other]\nk = 1\n");
  auto added = add_mcp_server("  s ", " npx ", {"-y", "p\"kg"}, StringMap{{"b", "2"}, {"A", "1"}});
  ASSERT_TRUE(added) << added.error();
  EXPECT_EQ(read_file(agent_config()),
            "[other]\nk = 1\n\n[mcp_servers.s]\ncommand = \"npx\"\nargs = [\"-y\", \"p\\\"kg\"]\nenabled = true\n\n"
            "[mcp_servers.s.env]\nA = \"1\"\nb = \"2\"\n");
  EXPECT_EQ(Json(*added).dump(),
            R"({"name":"s","command":"npx","args":["-y","p\"kg"],"url":null,"transport":"stdio","scope":"agent-home","env":{"A":"1","b":"2"},"headers":null,"enabled":true})");
  EXPECT_EQ(load_extensions_prefs().mcp, (std::map<std::string, bool>{{"s", true}}));
  auto read_back = parse_mcp_servers_toml(read_file(agent_config()));
  ASSERT_EQ(read_back.size(), 1u);
  EXPECT_EQ(read_back[0].args, (std::vector<std::string>{"-y", "p\"kg"}));

  ASSERT_TRUE(add_mcp_server("s", "c", {}, std::nullopt));
  EXPECT_EQ(read_file(agent_config()), "[other]\nk = 1\n\n[mcp_servers.s]\ncommand = \"c\"\nargs = []\nenabled = true\n");
  EXPECT_FALSE(fs::exists(user_config()));
}

TEST_F(McpTasks, AddRefusesBadInputBeforeTouchingAFile) {
  EXPECT_EQ(add_mcp_server(std::string(65, 'a'), "c", {}, std::nullopt).error(), "MCP server name too long (max 64)");
  EXPECT_TRUE(add_mcp_server(std::string(64, 'a'), "c", {}, std::nullopt));
  fs::remove(agent_config());
  EXPECT_EQ(add_mcp_server("s", "  ", {}, std::nullopt).error(), "MCP command required");
  EXPECT_FALSE(add_mcp_server("s", "c", {}, StringMap{{"K\n[x]", "v"}}));
  EXPECT_FALSE(fs::exists(agent_config()));
}

TEST_F(McpTasks, RemoveEditsBothFilesTheSwitchAndTheCredentials) {
  write_file(agent_config(), "a = 1\r\n[mcp_servers.s]\r\ncommand = \"c\"\r\n[mcp_servers.t]\r\ncommand = \"d\"\r\n");
  write_file(user_config(), "[mcp_servers.s]\nurl = \"u\"\n[mcp_servers.s.headers]\nAuthorization = \"Bearer t\"\n");
  write_file(agent_credentials(), R"({"s":{"access_token":"x"},"t":{"access_token":"y"}})");
  write_file(user_credentials(), R"({"servers":{"s":{"access_token":"x"}}})");
  ASSERT_TRUE(set_mcp_enabled("s", false));
  LogCapture logs;
  ASSERT_TRUE(remove_mcp_server("s"));
  EXPECT_EQ(read_file(agent_config()), "a = 1\n[mcp_servers.t]\ncommand = \"d\"\n");
  EXPECT_EQ(read_file(user_config()), "");
  EXPECT_FALSE(load_extensions_prefs().mcp.count("s"));
  EXPECT_FALSE(load_mcp_credentials("s"));
  EXPECT_TRUE(load_mcp_credentials("t"));
  EXPECT_TRUE(logs.contains("extensions: mcp remove s → " + user_config().string()));

  ASSERT_TRUE(remove_mcp_server("nowhere"));
  EXPECT_TRUE(logs.contains("extensions: mcp remove nowhere — no config section found"));
  EXPECT_EQ(remove_mcp_server(" ").error(), "MCP server name required");
}

// A spelling the line edits cannot change in place answers an error and leaves the file byte for byte;
// one they can is changed.
TEST_F(McpTasks, AddAndRemoveRefuseAServerInsideAnInlineTableAndLeaveTheFile) {
  const std::string all_inline = "mcp_servers = { real = { command = \"r\" } }\n";
  write_file(agent_config(), all_inline);
  auto removed = remove_mcp_server("real");
  ASSERT_FALSE(removed);
  EXPECT_NE(removed.error().find("cannot be removed in place"), std::string::npos) << removed.error();
  auto added = add_mcp_server("ttadd", "c", {}, std::nullopt);
  ASSERT_FALSE(added);
  EXPECT_NE(added.error().find("cannot be added in place"), std::string::npos) << added.error();
  EXPECT_EQ(read_file(agent_config()), all_inline);

  write_file(agent_config(), "mcp_servers.real.command = \"r\"\nmcp_servers.real.args = []\n[features]\nx = 1\n");
  ASSERT_TRUE(remove_mcp_server("real"));
  EXPECT_EQ(read_file(agent_config()), "[features]\nx = 1\n");
}

TEST_F(McpTasks, BearerKeepsTheTableAndWritesBothFilesPrivately) {
  write_file(agent_config(),
             "[mcp_servers.r]\ncommand = \"npx\"\nargs = [\"x\"]\nurl = \"https://r/\"\nenabled = false\n"
             "[mcp_servers.r.env]\nK = \"v\"\n[mcp_servers.r.headers]\nX-Api-Key = \"k\"\nauthorization = \"old\"\n");
  TokenResponse t;
  t.access_token = " tok ";
  t.refresh_token = "rt";
  LogCapture logs;
  ASSERT_TRUE(write_mcp_bearer("r", t, "cid", std::nullopt, "https://r/token", "https://r/", StringMap{{"X-Api-Key", "no"}, {"Extra", "e"}}));
  auto agent = parse_mcp_servers_toml(read_file(agent_config()));
  ASSERT_EQ(agent.size(), 1u);
  EXPECT_EQ(agent[0].command, "npx");
  EXPECT_EQ(agent[0].args, std::vector<std::string>{"x"});
  EXPECT_EQ(agent[0].env, (StringMap{{"K", "v"}}));
  EXPECT_EQ(agent[0].enabled, false);
  EXPECT_EQ(agent[0].headers,
            (StringMap{{"Authorization", "Bearer tok"}, {"Extra", "e"}, {"X-Api-Key", "k"}, {"authorization", "old"}}));
  // The user's file did not know the server: it gets the remote block.
  auto user = parse_mcp_servers_toml(read_file(user_config()));
  ASSERT_EQ(user.size(), 1u);
  EXPECT_EQ(user[0].enabled, true);
  EXPECT_EQ(user[0].headers->at("Authorization"), "Bearer tok");
  for (const auto& p : {agent_config(), user_config(), agent_credentials(), user_credentials()}) {
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0) << p;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << p;
  }
  EXPECT_EQ(load_mcp_credentials("r")->refresh_token, "rt");
  EXPECT_TRUE(logs.contains("mcp oauth: wrote Bearer for r → " + agent_config().string()));
  EXPECT_EQ(write_mcp_bearer("none", t, "c", std::nullopt, "e", "r").error(), "MCP server 'none' not found in config");
}

TEST_F(McpTasks, MirrorCopiesOnlyMissingHttpServersOnce) {
  write_file(user_config(),
             "[mcp_servers.h]\nurl = \"https://h/\"\nenabled = false\n[mcp_servers.h.headers]\nb = 'x\\y'\nA = \"1\"\n"
             "[mcp_servers.io]\ncommand = \"c\"\n[mcp_servers.have]\nurl = \"https://mine/\"\n");
  write_file(agent_config(), "[mcp_servers.have]\nurl = \"https://agent/\"\n");
  EXPECT_EQ(mirror_user_mcp_to_agent_home("independent"), 1u);
  EXPECT_EQ(read_file(agent_config()),
            "[mcp_servers.have]\nurl = \"https://agent/\"\n\n[mcp_servers.h]\nurl = \"https://h/\"\nenabled = true\n"
            "transport = \"http\"\n\n[mcp_servers.h.headers]\nA = \"1\"\nb = \"x\\\\y\"\n");
  EXPECT_EQ(mirror_user_mcp_to_agent_home("independent"), 0u);
  EXPECT_EQ(mirror_user_mcp_to_agent_home("shared"), 0u);
  // An agent file TOML cannot read is never added to.
  const std::string broken = "[mcp_servers.h]\nurl = \"https://h/\"\nx = \"\\q\"\n";
  write_file(agent_config(), broken);
  EXPECT_EQ(mirror_user_mcp_to_agent_home("independent"), 0u);
  EXPECT_EQ(read_file(agent_config()), broken);
}

}  // namespace
}  // namespace morvet
