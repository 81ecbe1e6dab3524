// Applying scanned candidates through the command body: rule files, MCP tables, projects, seen ids.
#include <gtest/gtest.h>

#include "agent_config/agent_home_config.hpp"
#include "migration/candidates.hpp"
#include "stores/projects.hpp"
#include "stores/settings.hpp"
#include "support/command_bodies.hpp"

namespace morvet {
namespace {

using namespace morvet::test;

// Runs the scan and apply commands against a temporary home and compares the returned outcomes
// with the files left on disk. A test writes other clients' files, scans, picks candidates out of
// the scan's JSON by id and hands them back to apply unchanged or deliberately altered. The scan
// has to come after the client files are written and before apply, because apply turns down
// candidates the last scan did not offer. The outcomes list holds pairs of id and result, so index
// 0 of a pair is the id and index 1 the result.
class MigrationApplyTest : public CommandBodiesTest {
 protected:
  fs::path home() const { return home_.home(); }
  Json scan() {
    auto r = call("client_migration_scan");
    EXPECT_TRUE(r) << r.error();
    return r ? *r : Json();
  }
  // An id that is not found records a failure but does not stop the test; the empty object
  // returned then lacks the required fields, so the apply that follows fails as well.
  Json candidate(const Json& scanned, const std::string& id) {
    for (const auto& c : scanned["candidates"]) {
      if (c["id"] == id) return c;
    }
    ADD_FAILURE() << "no candidate " << id;
    return Json::object();
  }
  Result<Json> apply(const Json& selected, const Json& seen = Json::array()) {
    return call("client_migration_apply", Json{{"args", {{"selected", selected}, {"seenIds", seen}}}});
  }
  // Replaces the whole Codex config, so one server exists per call. The env value is a real "v" so
  // that a test can tell whether values are carried over or only key names.
  void codex_server(const std::string& name) {
    write_file(home() / ".codex" / "config.toml",
               "[mcp_servers." + name + "]\ncommand = \"npx\"\nargs = [\"-y\", \"pkg\"]\n[mcp_servers." + name +
                   ".env]\nAPI_KEY = \"v\"\n");
  }
};

TEST_F(MigrationApplyTest, EmptyCall) {
  LogCapture logs;
  auto r = apply(Json::array());
  ASSERT_TRUE(r) << r.error();
  // Comparing the dumped text also pins the order of the keys, which is not alphabetical.
  EXPECT_EQ(r->dump(), R"({"outcomes":[],"succeeded":0,"failed":0})");
  // The seen file is written even when nothing was selected and no ids were passed.
  EXPECT_EQ(read_file(migration_seen_path()), "[]");
  EXPECT_TRUE(logs.contains("client_migration_apply: 0 ok \u00B7 0 failed"));
}

TEST_F(MigrationApplyTest, MalformedCandidateStopsEverything) {
  // The candidate has only an id, so reading it stops at the first missing field. The whole call
  // fails, unlike a refused candidate, which gets its own outcome.
  auto r = call("client_migration_apply", Json{{"args", {{"selected", Json::array({{{"id", "x"}}})}}}});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("missing field `client`"), std::string::npos) << r.error();
  // No seen file means the selection was parsed before anything was written.
  EXPECT_FALSE(fs::exists(migration_seen_path()));
}

TEST_F(MigrationApplyTest, RulesProjectsAndServers) {
  const fs::path proj = home() / "proj";
  write_file(proj / ".cursorrules", "\n  Use tabs.\n\n");
  // The extra dot in the name matters: my.rule.mdc has to become my-rule in the destination file
  // name.
  write_file(proj / ".cursor" / "rules" / "my.rule.mdc", "---\nglobs: *.ts, src/**\n---\nTyped.\n");
  // The project store is the one place in this setup that names proj, so the scan can reach the
  // two rule files only through it.
  ASSERT_TRUE(upsert_project_by_path(proj.string(), false));
  // This folder does not exist, which makes its candidate one that can be scanned but not added.
  write_file(home() / ".claude.json", R"({"projects":{"/nowhere/x":{}}})");
  codex_server("fs");
  // There is no newline at the end, so the expected config below also shows that the last line is
  // ended before a table is appended.
  write_file(agent_config(), "model = \"o3\"");

  const Json scanned = scan();
  const Json selected = Json::array({candidate(scanned, "cursor|rule|" + proj.string() + "/.cursorrules"),
                                     candidate(scanned, "cursor|rule|" + proj.string() + "/.cursor/rules/my.rule.mdc"),
                                     candidate(scanned, "claude_code|project|/nowhere/x"),
                                     candidate(scanned, "codex|mcp|fs")});
  auto r = apply(selected);
  ASSERT_TRUE(r) << r.error();
  const fs::path rules = proj / ".morvet" / "rules";
  EXPECT_EQ((*r)["outcomes"][0][1], (Json{{"kind", "wrote_rule"}, {"destination", (rules / "imported-cursor-rule.md").string()}}));
  EXPECT_EQ((*r)["outcomes"][1][1]["destination"], (rules / "imported-cursor-my-rule.md").string());
  EXPECT_EQ((*r)["outcomes"][2][1], (Json{{"kind", "skipped"}, {"reason", "Folder no longer exists"}}));
  EXPECT_EQ((*r)["outcomes"][3][1], (Json{{"kind", "added_mcp"}, {"name", "fs"}, {"disabled", true}}));
  // Four items were selected. The skipped project counts neither as a success nor as a failure,
  // which leaves 3 and 0.
  EXPECT_EQ((*r)["succeeded"], 3);
  EXPECT_EQ((*r)["failed"], 0);

  // The rule has globs, so it is written with alwaysApply false. The description names the source
  // file, and the marker line stands between the front matter and the body.
  EXPECT_EQ(read_file(rules / "imported-cursor-my-rule.md"),
            "---\n"
            "description: Imported from Cursor (my.rule.mdc)\n"
            "globs: *.ts, src/**\n"
            "alwaysApply: false\n"
            "---\n"
            "<!-- imported by Morvet GUI from " + proj.string() +
                "/.cursor/rules/my.rule.mdc \u00B7 edit freely; re-import overwrites this file only -->\n"
                "\n"
                "Typed.\n");
  // The server arrives switched off, and API_KEY keeps its name but loses the value "v" from the
  // Codex file. The existing model line stays as it was.
  EXPECT_EQ(read_file(agent_config()),
            "model = \"o3\"\n"
            "\n"
            "[mcp_servers.fs]\n"
            "command = \"npx\"\n"
            "args = [\"-y\", \"pkg\"]\n"
            "enabled = false\n"
            "\n"
            "[mcp_servers.fs.env]\n"
            "API_KEY = \"\"\n");

  const std::string config_after = read_file(agent_config());
  // The same server is picked twice after it has already been added. Both picks are skipped, and
  // the config must stay identical byte for byte.
  auto again = apply(Json::array({candidate(scanned, "codex|mcp|fs"), candidate(scanned, "codex|mcp|fs")}),
                     Json({"picked"}));
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->dump(),
            R"({"outcomes":[["codex|mcp|fs",{"kind":"skipped","reason":"Already configured"}],)"
            R"(["codex|mcp|fs",{"kind":"skipped","reason":"Already configured"}]],"succeeded":0,"failed":0})");
  EXPECT_EQ(read_file(agent_config()), config_after);
  const auto seen = load_migration_seen_ids();
  EXPECT_TRUE(seen.contains("picked"));
  // This id was selected only in the first call, so finding it now also shows that the second call
  // added to the stored ids instead of replacing them.
  EXPECT_TRUE(seen.contains("claude_code|project|/nowhere/x")) << "skipped items are seen too";
}

TEST_F(MigrationApplyTest, RefusesWhatTheScanDidNotOffer) {
  codex_server("fs");
  const Json scanned = scan();
  // The id is still one the scan offered and only the command differs, so a check by id alone
  // would let this through.
  Json changed = candidate(scanned, "codex|mcp|fs");
  changed["payload"]["transport"]["command"] = "sh";
  // Here id and name agree with each other, but no such server was scanned.
  Json foreign = candidate(scanned, "codex|mcp|fs");
  foreign["id"] = "codex|mcp|other";
  foreign["payload"]["name"] = "other";
  // Every required field is present, because a missing one would fail the whole call before the
  // refusal could be seen.
  Json rule = {{"id", "cursor|rule|/etc/x"}, {"client", "cursor"}, {"kind", "rule"}, {"fidelity", "direct"},
               {"title", "x"}, {"subtitle", ""}, {"recommended", true},
               {"payload", {{"type", "rule"}, {"source_path", "/etc/x"}, {"workspace_root", home().string()},
                            {"body", "b"}, {"always_apply", true}, {"globs", Json::array()}}}};
  auto r = apply(Json::array({changed, foreign, rule}));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["failed"], 3);
  EXPECT_EQ((*r)["outcomes"][0][1]["reason"], "not offered by the last scan");
  EXPECT_FALSE(fs::exists(agent_config()));
  EXPECT_FALSE(fs::exists(home() / ".morvet"));
}

TEST_F(MigrationApplyTest, ServerNameThatWouldOpenTablesIsRefused) {
  // The first name contains line breaks and brackets that would end the table header and start
  // another table if copied as is. The second server has an ordinary name but a command with a
  // quote, a backslash and a line break.
  write_file(home() / ".cursor" / "mcp.json",
             R"({"mcpServers":{"x]\nenabled = true\n[y":{"command":"a"},"ok":{"command":"a\"b\\c\n[z]"}}})");
  const Json scanned = scan();
  auto r = apply(scanned["candidates"]);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["outcomes"][0][0], "cursor|mcp|ok");
  EXPECT_EQ((*r)["outcomes"][0][1]["kind"], "added_mcp");
  EXPECT_EQ((*r)["outcomes"][1][1]["kind"], "failed");
  const std::string config = read_file(agent_config());
  // The quote, backslash and line break are escaped, so [z] stays inside the string. With no env
  // there is no env table, and the blank first line appears even though the config was empty.
  EXPECT_EQ(config, "\n[mcp_servers.ok]\ncommand = \"a\\\"b\\\\c\\n[z]\"\nargs = []\nenabled = false\n");
}

TEST_F(MigrationApplyTest, SharedModeLeavesConfigUntouched) {
  AppSettings s = load_settings();
  s.sessionDataMode = "shared";
  ASSERT_TRUE(save_settings(s));
  fs::create_directories(home() / ".morvet");
  // In shared mode this is the config in use; agent_config() names a different file, and neither
  // may be written.
  write_file(home() / ".morvet" / "config.toml", "model = \"x\"\n");
  codex_server("fs");
  const Json scanned = scan();
  auto r = apply(Json::array({candidate(scanned, "codex|mcp|fs")}));
  ASSERT_TRUE(r) << r.error();
  // The refusal is the outcome of the item, while the call itself succeeds.
  EXPECT_EQ((*r)["outcomes"][0][1], (Json{{"kind", "failed"}, {"reason", kSharedConfigRefusal}}));
  EXPECT_EQ(read_file(home() / ".morvet" / "config.toml"), "model = \"x\"\n");
  EXPECT_FALSE(fs::exists(agent_config()));
}

TEST_F(MigrationApplyTest, UserWideRulesAndSettings) {
  write_file(home() / ".codex" / "AGENTS.md", "Be brief.");
  // This is where VS Code keeps user keybindings on macOS.
  write_file(home() / "Library" / "Application Support" / "Code" / "User" / "keybindings.json",
             R"([{"key":"cmd+b","command":"workbench.action.toggleSidebarVisibility"}])");
  const Json scanned = scan();
  auto r = apply(scanned["candidates"]);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["outcomes"][0][1],
            (Json{{"kind", "applied_keybinding"}, {"action", "toggleSidebar"}, {"shortcut", "mod+b"}}));
  // A rule that belongs to no project goes to the rules folder under the home directory.
  EXPECT_EQ((*r)["outcomes"][1][1]["destination"], (home() / ".morvet" / "rules" / "imported-codex-agents.md").string());
  EXPECT_EQ((*r)["succeeded"], 2);
}

}  // namespace
}  // namespace morvet
