// The client migration scan over HOME fixtures of each client's files, through its command body.
#include <gtest/gtest.h>

#include "core/text_util.hpp"
#include "migration/candidates.hpp"
#include "stores/projects.hpp"
#include "support/command_bodies.hpp"

namespace morvet {
namespace {

using namespace morvet::test;

// Builds the files of several clients in a temporary home, scans them through the command body and
// checks the candidates, the installed clients and the notes on what cannot be moved. The scan
// helper returns the whole answer, and field_of pulls one text field out of its candidates so that
// ids can be compared as a list. The large test also writes the seen file between two scans, since
// that file decides which ids count as new.
class MigrationScanTest : public CommandBodiesTest {
 protected:
  fs::path home() const { return home_.home(); }
  fs::path app_support() const { return home() / "Library" / "Application Support"; }
  Json scan(const Json& args = Json::object()) {
    auto r = call("client_migration_scan", args);
    EXPECT_TRUE(r) << r.error();
    return r ? *r : Json();
  }
  // The key must be present as a string in each candidate, as the element is read without a check.
  static std::vector<std::string> field_of(const Json& candidates, const char* key) {
    std::vector<std::string> out;
    for (const auto& c : candidates) out.push_back(c[key].get<std::string>());
    return out;
  }
};

TEST_F(MigrationScanTest, EmptyHomeGivesNothing) {
  EXPECT_EQ(scan().dump(),
            R"({"installed":[],"candidates":[],"notApplicable":[],"newIds":[],"hasPreviousImport":false})");
}

TEST_F(MigrationScanTest, RegisteredProjectRulesWithoutClients) {
  const fs::path proj = home() / "proj";
  write_file(proj / ".cursorrules", "Use tabs.\n");
  ASSERT_TRUE(upsert_project_by_path(proj.string(), false));
  const Json r = scan();
  // No client is detected, yet the Cursor rule is found, because registered projects are searched
  // on their own account.
  EXPECT_TRUE(r["installed"].empty());
  ASSERT_EQ(r["candidates"].size(), 1u);
  EXPECT_EQ(r["candidates"][0]["id"], "cursor|rule|" + proj.string() + "/.cursorrules");
  EXPECT_EQ(r["candidates"][0]["payload"]["workspace_root"], proj.string());
}

TEST_F(MigrationScanTest, EveryClientsFiles) {
  const fs::path proj = home() / "work" / "app";
  fs::create_directories(proj);
  // The same storage text serves Cursor and VS Code, so one folder gives two candidates, told
  // apart by the client in their ids.
  const std::string storage = R"({"backupWorkspaces":{"folders":[{"folderUri":"file://)" + proj.string() + R"("}]}})";
  write_file(app_support() / "Cursor" / "User" / "globalStorage" / "storage.json", storage);
  write_file(app_support() / "Code" / "User" / "globalStorage" / "storage.json", storage);
  write_file(app_support() / "Code" / "User" / "settings.json", R"({"editor.fontSize":11.5})");
  // The stray file is not counted as a skill: the note below says 1, for the folder "one".
  write_file(home() / ".cursor" / "skills-cursor" / ".DS_Store", "");
  write_file(home() / ".cursor" / "skills-cursor" / "one" / "SKILL.md", "x");
  write_file(home() / ".vscode" / "extensions" / "extensions.json", "[]");
  fs::create_directories(home() / ".vscode" / "extensions" / "a.b-1");
  fs::create_directories(home() / ".vscode" / "extensions" / "c.d-2");
  // The trailing slash is dropped, the backslash path becomes "C:/work", and "notes", which is not
  // an absolute path, gives no candidate.
  write_file(home() / ".claude.json",
             R"({"projects":{"/Users/a/x/":{},"C:\\work":{},"notes":{}},"mcpServers":{"web":{"url":"https://h/mcp"}}})");
  // A rule file with nothing but white space is not offered.
  write_file(home() / ".claude" / "CLAUDE.md", "\n  \n");
  // The number in args is dropped, the nested name a.b is no server, and "gone", with its empty
  // url, is not offered despite its command. For "num" the url is not a string, so the command is
  // used.
  write_file(home() / ".codex" / "config.toml",
             "model = \"o3\"\n"
             "[mcp_servers.fs]\n"
             "command = \"npx\" # the runner\n"
             "args = [\"-y\", 1, \"pkg\"]\n"
             "[mcp_servers.fs.env]\n"
             "API_KEY = \"secret\"\n"
             "[mcp_servers.a.b]\ncommand = \"no\"\n"
             "[mcp_servers.gone]\nurl = \"\"\ncommand = \"x\"\n"
             "[mcp_servers.num]\nurl = 3\ncommand = 'run'\n"
             "[[mcp_servers.num.tools]]\nargs = ['after']\n");
  // The broken line and the root folder are skipped, and "/w/beta/" and "/w/beta" become one
  // project, while "Alpha" and "alpha" stay two.
  write_file(home() / ".codex" / "session_index.jsonl",
             "{\"cwd\":\"/w/beta/\"}\nnot json\n{\"cwd\":\"/w/Alpha\"}\n{\"cwd\":\"/w/beta\"}\n{\"cwd\":\"/\"}\n{\"cwd\":\"/w/alpha\"}\n");

  const Json r = scan();
  EXPECT_EQ(r["installed"], Json({"cursor", "vscode", "claude_code", "codex"}));
  const std::vector<std::string> ids = field_of(r["candidates"], "id");
  const std::vector<std::string> want = {
      "cursor|project|" + proj.string(),
      "vscode|project|" + proj.string(),
      "vscode|setting|editor.fontSize",
      "claude_code|project|C:/work",
      "claude_code|project|/Users/a/x",
      "claude_code|mcp|web",
      "codex|project|/w/Alpha",
      "codex|project|/w/alpha",
      "codex|project|/w/beta",
      "codex|mcp|fs",
      "codex|mcp|num",
  };
  EXPECT_EQ(ids, want);
  // Indexes 9 and 10 rely on the order checked just above.
  const Json& fs_server = r["candidates"][9];
  // The env key is shown by name; its value does not appear.
  EXPECT_EQ(fs_server["subtitle"], "npx -y pkg \u00B7 env: API_KEY");
  EXPECT_EQ(fs_server["payload"]["env_keys"], Json({"API_KEY"}));
  EXPECT_EQ(r["candidates"][10]["payload"]["transport"]["args"], Json({"after"})) << "[[ ]] is no header";

  std::vector<std::string> whats;
  for (const auto& n : r["notApplicable"]) whats.push_back(n["what"].get<std::string>());
  EXPECT_EQ(whats, (std::vector<std::string>{"Composer chat history", "1 Cursor skills", "Account and API keys",
                                             "3 extensions", "Claude Code conversations", "Codex account"}));
  // Without a seen file there is no previous import, so none of the 11 candidates is called new.
  EXPECT_TRUE(r["newIds"].empty());
  EXPECT_FALSE(r["hasPreviousImport"]);

  write_file(migration_seen_path(), "[\"codex|mcp|fs\"]");
  const Json again = scan();
  EXPECT_TRUE(again["hasPreviousImport"]);
  // With one id in the seen file the other 10 of the 11 become new.
  EXPECT_EQ(again["newIds"].size(), want.size() - 1);
  EXPECT_EQ(std::find(again["newIds"].begin(), again["newIds"].end(), "codex|mcp|fs"), again["newIds"].end());
}

TEST_F(MigrationScanTest, CursorOnlyThroughDotFolder) {
  // The file is there just to create the folder, which alone marks Cursor as installed. With no
  // skills to count, the skills note is left out, so two notes remain and the account note is at
  // index 1.
  write_file(home() / ".cursor" / "skills-cursor" / ".DS_Store", "");
  const Json r = scan(Json{{"projectRoots", Json::array()}});
  EXPECT_EQ(r["installed"], Json({"cursor"}));
  ASSERT_EQ(r["notApplicable"].size(), 2u);
  EXPECT_EQ(r["notApplicable"][1]["why"],
            "Sign in to Morvet or add a BYOK provider in Settings. Credentials are never copied between tools.");
}

TEST_F(MigrationScanTest, ProjectRootsArgumentIsScannedForRules) {
  const fs::path root = home() / "given";
  write_file(root / ".cursor" / "rules" / "style.mdc", "---\nglobs: *.ts\n---\nStyle.\n");
  // The root is given with a trailing slash, yet the subtitle still shows the folder name "given".
  // The project is not registered, so the rule is found through this argument.
  const Json r = scan(Json{{"projectRoots", Json({root.string() + "/"})}});
  ASSERT_EQ(r["candidates"].size(), 1u);
  EXPECT_EQ(r["candidates"][0]["subtitle"], "given \u00B7 style.mdc \u00B7 *.ts");
  EXPECT_EQ(r["candidates"][0]["payload"]["globs"], Json({"*.ts"}));
}

}  // namespace
}  // namespace morvet
