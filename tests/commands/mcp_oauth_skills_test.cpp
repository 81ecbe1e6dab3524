// The MCP OAuth and skill commands through their bodies: the name check, the phases of a sign-in, and
// the shapes of the skill answers.
#include <gtest/gtest.h>

#include "commands/app_context.hpp"
#include "commands/bindings.hpp"
#include "mcp/oauth_signin.hpp"
#include "mcp/server_list.hpp"
#include "support/command_bodies.hpp"
#include "support/temp_home.hpp"

namespace morvet {
namespace {

using namespace morvet::test;

// Calls the OAuth and skill commands through the inherited call helper and checks their exact
// answers. Sign-in states are put straight into the status table with set_mcp_oauth_status, so the
// pending and error phases are checked without a browser. The skill test is one chain over a
// single file: create gives the path, read gives the modification time, and the writes depend on
// that time.
class OAuthSkillCommands : public test::CommandBodiesTest {};

TEST_F(OAuthSkillCommands, OAuthStatusPhasesAndStartRefusals) {
  // The name is trimmed, and a server with no sign-in on record answers as idle and ok, not as an
  // error.
  EXPECT_EQ(call("mcp_oauth_status", {{"name", " never-started "}})->dump(),
            R"({"ok":true,"server":"never-started","phase":"idle","message":"no in-flight OAuth"})");
  for (const char* cmd : {"mcp_oauth_status", "mcp_oauth_start"}) {
    EXPECT_EQ(call(cmd, {{"name", "  "}}).error(), "MCP server name required") << cmd;
  }
  // A server with a command and no url cannot sign in; the refused start leaves its phase at idle.
  write_file(home_.app_home() / "agent-home" / "config.toml", "[mcp_servers.x]\ncommand = \"run\"\n");
  EXPECT_EQ(call("mcp_oauth_start", {{"name", "x"}}).error(), "'x' is not an HTTP MCP server (no url)");
  EXPECT_EQ((*call("mcp_oauth_status", {{"name", "x"}}))["phase"], "idle");

  // The start time is now, so the message shows zero seconds elapsed.
  set_mcp_oauth_status("p", McpOAuthStatus{McpOAuthStatus::Phase::Pending, "https://as/authorize?x", std::chrono::steady_clock::now()});
  // The text holds a parenthesis followed by a quote, which would end a plain raw string, hence
  // the j delimiter.
  EXPECT_EQ(call("mcp_oauth_status", {{"name", "p"}})->dump(),
            R"j({"ok":true,"server":"p","phase":"pending","message":"waiting for browser consent… (0s)"})j");
  // The error phase turns ok to false and repeats the message under error. No elapsed time is
  // shown, so the default time point will do.
  set_mcp_oauth_status("p", McpOAuthStatus{McpOAuthStatus::Phase::Error, "callback missing code", {}});
  EXPECT_EQ(call("mcp_oauth_status", {{"name", "p"}})->dump(),
            R"({"ok":false,"server":"p","phase":"error","message":"callback missing code","error":"callback missing code"})");
}

TEST_F(OAuthSkillCommands, SkillCommandsAnswerInTheirKeyOrder) {
  const Json roots = *call("skill_roots", Json::object());
  ASSERT_EQ(roots.size(), 3u);
  EXPECT_EQ(roots[0], (home_.home() / ".zivo" / "skills").string());
  Json made = *call("skill_create", {{"name", "Café Tools"}});
  const std::string file = (home_.app_home() / "agent-home" / "skills" / "caf-tools" / "SKILL.md").string();
  // The dumps are compared, so the order of the keys counts as well as their values.
  EXPECT_EQ(made.dump(), Json({{"path", file},
                               {"name", "caf-tools"},
                               {"root", (home_.app_home() / "agent-home" / "skills").string()},
                               {"created", true},
                               {"alreadyExisted", false}})
                             .dump());
  // "Café Tools" and "caf tools" both become caf-tools, since the accented letter is dropped, so
  // the second call finds the first skill. A null description is accepted.
  EXPECT_EQ((*call("skill_create", {{"name", "caf tools"}, {"description", nullptr}}))["alreadyExisted"], true);
  Json read = *call("skill_read", {{"path", file}});
  std::vector<std::string> keys;
  for (auto it = read.begin(); it != read.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"path", "name", "content", "size", "mtimeMs", "truncated"}));
  // The time from the read still matches the file, so this write goes through. The next one
  // expects 1, and its conflict text names the time this write returned.
  Json saved = *call("skill_write", {{"path", file}, {"content", "x"}, {"expectedMtimeMs", read["mtimeMs"]}});
  EXPECT_EQ(saved["size"], 1);
  EXPECT_EQ(call("skill_write", {{"path", file}, {"content", "y"}, {"expectedMtimeMs", 1}}).error(),
            "CONFLICT: file changed on disk (mtime " + saved["mtimeMs"].dump() + ", expected 1)");
  // A path ending in README.md is taken as a skill folder of that name.
  const fs::path readme = home_.home() / ".zivo" / "skills" / "README.md";
  EXPECT_EQ(call("skill_read", {{"path", readme.string()}}).error(), "not a file: " + (readme / "SKILL.md").string());
}

}  // namespace
}  // namespace morvet
