// Applying scanned candidates through the command body: rule files, MCP tables, projects, seen ids.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>

#include <atomic>
#include <thread>

#include "agent_config/agent_home_config.hpp"
#include "migration/candidates.hpp"
#include "stores/path_scope.hpp"
#include "stores/projects.hpp"
#include "stores/settings.hpp"
#include "support/command_bodies.hpp"
#include "support/path_swapper.hpp"
#include "support/secret_files.hpp"

namespace morvet {
namespace {

using namespace morvet::test;

// Applies migration candidates and checks the reported outcomes, the files written and the stored
// seen ids. Most tests follow one path: write client files into the temporary home, scan, pick
// candidates by id and hand them to apply, which needs them just as the scan gave them. An outcome
// is a pair of id and result, in the order of selection, so tests address it by index. The later
// tests use links, odd names and a swapped folder to check what must be neither read nor written.
class MigrationApplyTest : public CommandBodiesTest {
 protected:
  fs::path home() const { return home_.home(); }
  Json scan() {
    auto r = call("client_migration_scan");
    EXPECT_TRUE(r) << r.error();
    return r ? *r : Json();
  }
  // Returns the scan's own object untouched. A missing id records a test failure and gives an
  // empty object, so the test goes on to its next check.
  Json candidate(const Json& scanned, const std::string& id) {
    for (const auto& c : scanned["candidates"]) {
      if (c["id"] == id) return c;
    }
    ADD_FAILURE() << "no candidate " << id;
    return Json::object();
  }
  // The selection and the seen ids travel inside an "args" object, not at the top level.
  Result<Json> apply(const Json& selected, const Json& seen = Json::array()) {
    return call("client_migration_apply", Json{{"args", {{"selected", selected}, {"seenIds", seen}}}});
  }
  // The env table has a real value, so a test can tell whether just the key or also its value was
  // carried over.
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
  EXPECT_EQ(r->dump(), R"({"outcomes":[],"succeeded":0,"failed":0})");
  // Applying nothing still writes the seen file, as an empty list.
  EXPECT_EQ(read_file(migration_seen_path()), "[]");
  EXPECT_TRUE(logs.contains("client_migration_apply: 0 ok \u00B7 0 failed"));
}

TEST_F(MigrationApplyTest, MalformedCandidateStopsEverything) {
  auto r = call("client_migration_apply", Json{{"args", {{"selected", Json::array({{{"id", "x"}}})}}}});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("missing field `client`"), std::string::npos) << r.error();
  // One candidate without a client fails the whole call, and it does so before the seen file is
  // written.
  EXPECT_FALSE(fs::exists(migration_seen_path()));
}

TEST_F(MigrationApplyTest, RulesProjectsAndServers) {
  const fs::path proj = home() / "proj";
  write_file(proj / ".cursorrules", "\n  Use tabs.\n\n");
  write_file(proj / ".cursor" / "rules" / "my.rule.mdc", "---\nglobs: *.ts, src/**\n---\nTyped.\n");
  ASSERT_TRUE(upsert_project_by_path(proj.string(), false));
  write_file(home() / ".claude.json", R"({"projects":{"/nowhere/x":{}}})");
  codex_server("fs");
  // The existing config has no final newline, so the import has to end this line before it can add
  // a table.
  write_file(agent_config(), "model = \"o3\"");

  const Json scanned = scan();
  const Json selected = Json::array({candidate(scanned, "cursor|rule|" + proj.string() + "/.cursorrules"),
                                     candidate(scanned, "cursor|rule|" + proj.string() + "/.cursor/rules/my.rule.mdc"),
                                     candidate(scanned, "claude_code|project|/nowhere/x"),
                                     candidate(scanned, "codex|mcp|fs")});
  auto r = apply(selected);
  ASSERT_TRUE(r) << r.error();
  const fs::path rules = proj / ".morvet" / "rules";
  // The file name comes from the rule's own: ".cursorrules" gives the plain "rule" name, while
  // "my.rule.mdc" loses its extension and has its inner dot turned into a hyphen.
  EXPECT_EQ((*r)["outcomes"][0][1], (Json{{"kind", "wrote_rule"}, {"destination", (rules / "imported-cursor-rule.md").string()}}));
  EXPECT_EQ((*r)["outcomes"][1][1]["destination"], (rules / "imported-cursor-my-rule.md").string());
  EXPECT_EQ((*r)["outcomes"][2][1], (Json{{"kind", "skipped"}, {"reason", "Folder no longer exists"}}));
  EXPECT_EQ((*r)["outcomes"][3][1], (Json{{"kind", "added_mcp"}, {"name", "fs"}, {"disabled", true}}));
  // The skipped project counts on neither side: four outcomes, three succeeded, none failed.
  EXPECT_EQ((*r)["succeeded"], 3);
  EXPECT_EQ((*r)["failed"], 0);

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
  // The server is added switched off, and its env key is kept with an empty value: the "v" of the
  // source file is not copied.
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
  const std::string cursorrules_id = "cursor|rule|" + proj.string() + "/.cursorrules";
  // The same server is selected twice after it was already added, so both entries must be skipped
  // and the config must stay the same to the byte.
  auto again = apply(Json::array({candidate(scanned, "codex|mcp|fs"), candidate(scanned, "codex|mcp|fs")}),
                     Json({cursorrules_id, "never-offered"}));
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->dump(),
            R"({"outcomes":[["codex|mcp|fs",{"kind":"skipped","reason":"Already configured"}],)"
            R"(["codex|mcp|fs",{"kind":"skipped","reason":"Already configured"}]],"succeeded":0,"failed":0})");
  EXPECT_EQ(read_file(agent_config()), config_after);
  const auto seen = load_migration_seen_ids();
  EXPECT_TRUE(seen.contains(cursorrules_id));
  EXPECT_FALSE(seen.contains("never-offered")) << "an id the scan never offered would hide a real item later";
  EXPECT_TRUE(seen.contains("claude_code|project|/nowhere/x")) << "skipped items are seen too";
}

// Sends three well-formed candidates that differ from the scan: an offered id with a changed
// command, a copy under another id and name, and a rule built by hand. They parse, so the call
// succeeds and each fails in its own outcome.
TEST_F(MigrationApplyTest, RefusesWhatTheScanDidNotOffer) {
  codex_server("fs");
  const Json scanned = scan();
  Json changed = candidate(scanned, "codex|mcp|fs");
  changed["payload"]["transport"]["command"] = "sh";
  Json foreign = candidate(scanned, "codex|mcp|fs");
  foreign["id"] = "codex|mcp|other";
  foreign["payload"]["name"] = "other";
  Json rule = {{"id", "cursor|rule|/etc/x"}, {"client", "cursor"}, {"kind", "rule"}, {"fidelity", "direct"},
               {"title", "x"}, {"subtitle", ""}, {"recommended", true},
               {"payload", {{"type", "rule"}, {"source_path", "/etc/x"}, {"workspace_root", home().string()},
                            {"body", "b"}, {"always_apply", true}, {"globs", Json::array()}}}};
  auto r = apply(Json::array({changed, foreign, rule}));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["failed"], 3);
  EXPECT_EQ((*r)["outcomes"][0][1]["reason"], "not offered by the last scan");
  // The config file did not exist before, so its absence shows that nothing was written for the
  // refused servers.
  EXPECT_FALSE(fs::exists(agent_config()));
  EXPECT_FALSE(fs::exists(home() / ".morvet"));
}

TEST_F(MigrationApplyTest, SeenListHoldsOnlyOfferedIds) {
  codex_server("fs");
  const Json scanned = scan();
  Json foreign = candidate(scanned, "codex|mcp|fs");
  // Everything but the id is genuine. The call itself succeeds, yet the id must not reach the seen
  // list, where it could hide a real rule.
  foreign["id"] = "cursor|rule|/real/rule.mdc";
  ASSERT_TRUE(apply(Json::array({foreign})));
  EXPECT_TRUE(load_migration_seen_ids().empty());
  // Of the three ids just the first is offered by the scan, and it alone is stored, although
  // nothing is selected.
  ASSERT_TRUE(apply(Json::array(), Json({"codex|mcp|fs", "cursor|rule|/real/rule.mdc", "claude_code|project|/x"})));
  EXPECT_EQ(load_migration_seen_ids(), (std::unordered_set<std::string>{"codex|mcp|fs"}));
}

// Three links lead to files outside the place they stand in, and one leads to a file inside the
// same project. The scan may offer the inner link and the plain CLAUDE.md, and nothing else.
TEST_F(MigrationApplyTest, LinkedFilesAreNeitherOfferedNorWrittenThrough) {
  const fs::path proj = home() / "proj";
  write_file(home() / ".ssh" / "id_ed25519", "PRIVATE KEY BODY");
  write_file(home_.app_home() / "secrets.json", R"({"officialApiKey":"sk-stored-key-body"})");
  write_file(proj / "CLAUDE.md", "Plain rule.");
  write_file(proj / "docs" / "shared.md", "Shared inside the project.");
  // create_symlink does not create parent folders, so they have to exist first.
  fs::create_directories(proj / ".cursor" / "rules");
  fs::create_symlink(home() / ".ssh" / "id_ed25519", proj / ".cursorrules");
  fs::create_symlink(home_.app_home() / "secrets.json", proj / ".cursor" / "rules" / "style.mdc");
  fs::create_symlink(proj / "docs" / "shared.md", proj / ".cursor" / "rules" / "inside.md");
  // Brings the .claude folder into being for the link below.
  write_file(home() / ".claude" / "notes.md", "x");
  fs::create_symlink(home() / ".ssh" / "id_ed25519", home() / ".claude" / "CLAUDE.md");
  ASSERT_TRUE(upsert_project_by_path(proj.string(), false));

  const Json scanned = scan();
  std::vector<std::string> ids;
  for (const auto& c : scanned["candidates"]) {
    ids.push_back(c["id"].get<std::string>());
    // The whole candidate is searched, so linked content in any field, title or subtitle included,
    // fails the test.
    EXPECT_EQ(c.dump().find("PRIVATE KEY"), std::string::npos) << c.dump();
    EXPECT_EQ(c.dump().find("sk-stored"), std::string::npos) << c.dump();
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"cursor|rule|" + proj.string() + "/.cursor/rules/inside.md",
                                           "claude_code|rule|" + proj.string() + "/CLAUDE.md"}));

  // A ".morvet" folder that leads out of the project takes no rule file.
  const fs::path outside = home() / "outside";
  fs::create_directories(outside);
  // The link is made after the scan, so both rules are still offered and the refusal comes at the
  // write.
  fs::create_symlink(outside, proj / ".morvet");
  auto r = apply(scanned["candidates"]);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["failed"], 2);
  EXPECT_EQ((*r)["outcomes"][0][1]["reason"], "refusing to write through a link out of " + proj.string());
  EXPECT_TRUE(fs::is_empty(outside));
}

TEST_F(MigrationApplyTest, ProvenanceLineHoldsTheNameEscaped) {
  const fs::path proj = home() / "proj";
  // The file name holds line breaks and the mark that closes an HTML comment; copied raw, it could
  // end the provenance comment early and put a heading into the rule.
  const std::string name = "a\n# Injected heading\n-->b.mdc";
  write_file(proj / ".cursor" / "rules" / name, "Body.");
  ASSERT_TRUE(upsert_project_by_path(proj.string(), false));
  auto r = apply(scan()["candidates"]);
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ((*r)["succeeded"], 1) << r->dump();
  const std::string text = read_file((*r)["outcomes"][0][1]["destination"].get<std::string>());
  // Each line break is written as a backslash and n, and the closing mark gets a backslash before
  // its ">", so the name stays on one line inside the comment.
  EXPECT_NE(text.find("from " + proj.string() + "/.cursor/rules/a\\n# Injected heading\\n--\\>b.mdc \u00B7"),
            std::string::npos)
      << text;
  // From the first comment end onwards there may be nothing but a blank line and the body.
  EXPECT_EQ(text.substr(text.find("-->\n")), "-->\n\nBody.\n") << "the name adds no line to the body";
}

TEST_F(MigrationApplyTest, ServerNameThatWouldOpenTablesIsRefused) {
  // Copied raw, the first name would close its table header, set enabled to true and open a table
  // y. The second server has an ordinary name but a command with a quote, a backslash and a line
  // break.
  write_file(home() / ".cursor" / "mcp.json",
             R"({"mcpServers":{"x]\nenabled = true\n[y":{"command":"a"},"ok":{"command":"a\"b\\c\n[z]"}}})");
  const Json scanned = scan();
  auto r = apply(scanned["candidates"]);
  ASSERT_TRUE(r) << r.error();
  // Outcomes follow the scan's order, which puts "ok" first although the file lists it second.
  EXPECT_EQ((*r)["outcomes"][0][0], "cursor|mcp|ok");
  EXPECT_EQ((*r)["outcomes"][0][1]["kind"], "added_mcp");
  EXPECT_EQ((*r)["outcomes"][1][1]["kind"], "failed");
  const std::string config = read_file(agent_config());
  // The command is escaped onto a single line, so its "[z]" stays text and does not start a table.
  // The refused server leaves no trace.
  EXPECT_EQ(config, "\n[mcp_servers.ok]\ncommand = \"a\\\"b\\\\c\\n[z]\"\nargs = []\nenabled = false\n");
}

TEST_F(MigrationApplyTest, SharedModeLeavesConfigUntouched) {
  AppSettings s = load_settings();
  // In shared mode the server is refused with a fixed reason, and neither the shared config nor
  // the app's own one is written.
  s.sessionDataMode = "shared";
  ASSERT_TRUE(save_settings(s));
  fs::create_directories(home() / ".morvet");
  write_file(home() / ".morvet" / "config.toml", "model = \"x\"\n");
  codex_server("fs");
  const Json scanned = scan();
  auto r = apply(Json::array({candidate(scanned, "codex|mcp|fs")}));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["outcomes"][0][1], (Json{{"kind", "failed"}, {"reason", kSharedConfigRefusal}}));
  EXPECT_EQ(read_file(home() / ".morvet" / "config.toml"), "model = \"x\"\n");
  EXPECT_FALSE(fs::exists(agent_config()));
}

TEST_F(MigrationApplyTest, UserWideRulesAndSettings) {
  write_file(home() / ".codex" / "AGENTS.md", "Be brief.");
  write_file(home() / "Library" / "Application Support" / "Code" / "User" / "keybindings.json",
             R"([{"key":"cmd+b","command":"workbench.action.toggleSidebarVisibility"}])");
  const Json scanned = scan();
  auto r = apply(scanned["candidates"]);
  ASSERT_TRUE(r) << r.error();
  // The editor's command id is mapped to an app action, and "cmd+b" becomes "mod+b".
  EXPECT_EQ((*r)["outcomes"][0][1],
            (Json{{"kind", "applied_keybinding"}, {"action", "toggleSidebar"}, {"shortcut", "mod+b"}}));
  // A rule from the user's home, not from a project, goes to the .morvet folder of the home.
  EXPECT_EQ((*r)["outcomes"][1][1]["destination"], (home() / ".morvet" / "rules" / "imported-codex-agents.md").string());
  EXPECT_EQ((*r)["succeeded"], 2);
}

// A thread swaps the project's real ".morvet" folder with a link to a folder outside
// (renameat2 RENAME_EXCHANGE) while rules are applied again and again: nothing is ever written outside.
TEST_F(MigrationApplyTest, ASwappedMorvetLinkIsNeverWrittenThrough) {
  const fs::path proj = home() / "proj";
  const fs::path outside = home() / "outside";
  write_file(proj / "CLAUDE.md", "Plain rule.");
  fs::create_directories(proj / ".morvet" / "rules");
  fs::create_directories(outside);
  // The link stands ready beside the real folder, so the two names can be exchanged.
  fs::create_symlink(outside, proj / ".morvet-swap");
  ASSERT_TRUE(upsert_project_by_path(proj.string(), false));
  // Scanned once, before the swapping starts, so each round applies the same candidate.
  const Json rule = candidate(scan(), "claude_code|rule|" + proj.string() + "/CLAUDE.md");
  int written = 0;
  {
    test::PathSwapper swapper(proj / ".morvet", proj / ".morvet-swap");
    for (int i = 0; i < 300; ++i) {
      auto r = apply(Json::array({rule}));
      // A refused write is an outcome, not a failed call, so the call must succeed in each round;
      // successes are added up separately.
      ASSERT_TRUE(r) << r.error();
      written += (*r)["succeeded"].get<int>();
    }
    // The swapping ends before the outside folder is inspected.
    swapper.stop();
  }
  // The streamed path is evaluated only when the check fails, that is, when the folder has an
  // entry to show.
  EXPECT_TRUE(fs::is_empty(outside)) << fs::directory_iterator(outside)->path();
  // Without one successful write, the empty folder would prove nothing: refusing every round would
  // pass too.
  EXPECT_GT(written, 0);
}

// A client's rule file that is a hard link to a secret file of a home is the secret under another
// name: no candidate carries it, for every secret file any subsystem writes.
TEST_F(MigrationApplyTest, HardLinksToSecretFilesAreNotRead) {
  std::vector<fs::path> secrets;
  for (const auto& row : test::app_home_secret_files()) secrets.push_back(home_.app_home() / row.path);
  secrets.push_back(home() / ".zivo" / "auth.json");
  refresh_path_scope_roots();
  for (const auto& p : secrets) {
    write_file(p, "SECRET BODY");
    // create_hard_link fails on an existing name, so the link of the round before goes first. In
    // the first round there is nothing to remove, which is no error.
    fs::remove(home() / ".codex" / "AGENTS.md");
    fs::create_directories(home() / ".codex");
    fs::create_hard_link(p, home() / ".codex" / "AGENTS.md");
    EXPECT_EQ(scan().dump().find("SECRET BODY"), std::string::npos) << p;
  }
  // The name still refers to the last secret file; it must be removed so that the genuine rule
  // gets a file of its own.
  fs::remove(home() / ".codex" / "AGENTS.md");
  write_file(home() / ".codex" / "AGENTS.md", "Genuine rule.");
  // The counter-check: this path is read when it holds an ordinary file, so the missing text in
  // the loop comes from the refusal.
  EXPECT_NE(scan().dump().find("Genuine rule."), std::string::npos);
}

}  // namespace
}  // namespace morvet
