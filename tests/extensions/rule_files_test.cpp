// A project's rule files and the AGENTS.md template.
#include <gtest/gtest.h>
#include <unistd.h>

#include "extensions/rule_files.hpp"
#include "support/temp_home.hpp"
#include "support/unprivileged.hpp"

namespace morvet {
namespace {

using namespace morvet::test;

// Lays out project trees below a temporary home and checks what list_project_rules reports about
// them and what ensure_agents_template creates or leaves alone. The fixture only names the project
// folder, so each test that uses it has to create it, directly or by writing files into it.
// listed() joins kind and relative path into one string per rule, which lets a single comparison
// cover selection, classification and order.
class RuleFiles : public HomeTest {
 protected:
  fs::path project() const { return home_.root() / "proj"; }
  std::vector<std::string> listed() {
    auto j = list_project_rules(project().string());
    EXPECT_TRUE(j) << j.error();
    std::vector<std::string> out;
    for (const auto& r : (*j)["rules"]) out.push_back(r["kind"].get<std::string>() + ":" + r["relativePath"].get<std::string>());
    return out;
  }
};

TEST_F(RuleFiles, KindsAndTheirOrder) {
  // The files are written out of order, so the expected order has to come from the listing itself.
  for (const char* rel : {".zivo/team/AGENTS.md", ".morvet/rules/style.md", "CLAUDE.md", "AGENTS.md", ".morvet/rules.md",
                          ".zivo/Rules/x.txt", ".morvet/notes/agents.md", ".morvet/notes/CLAUDE.md", "docs/AGENTS.md"}) {
    write_file(project() / rel, "r");
  }
  fs::create_directories(home_.root() / "outside");
  write_file(home_.root() / "outside" / "AGENTS.md", "o");
  // The linked folder holds an AGENTS.md that must not turn up in the list: the walk does not
  // enter symbolic links to folders.
  ASSERT_EQ(::symlink((home_.root() / "outside").c_str(), (project() / ".morvet" / "linked").c_str()), 0);
  // Kinds are grouped first, and paths are sorted within a kind. Folder and file names match in
  // either case, as .zivo/Rules and agents.md show. docs/AGENTS.md is left out because nested
  // files count only below the two dot folders, and a nested CLAUDE.md does not count at all.
  EXPECT_EQ(listed(), (std::vector<std::string>{"agents_md:AGENTS.md", "claude_md:CLAUDE.md", "zivo_rules:.morvet/rules.md",
                                                "zivo_rules:.morvet/rules/style.md", "zivo_rules:.zivo/Rules/x.txt",
                                                "nested_agents:.morvet/notes/agents.md", "nested_agents:.zivo/team/AGENTS.md"}));
  // Blanks around the path are trimmed before it is used.
  auto j = list_project_rules("  " + project().string() + " ");
  EXPECT_EQ((*j)["hasAgentsMd"], true);
  EXPECT_EQ((*j)["preferredAgentsPath"], "AGENTS.md");
  EXPECT_EQ((*j)["rules"][0]["absolutePath"], (project() / "AGENTS.md").string());
  EXPECT_EQ((*j)["rules"][0]["size"], 1);
}

// A folder that cannot be read is skipped and the walk goes on past it.
TEST_F(RuleFiles, AnUnreadableFolderIsSkipped) {
  for (const char* rel : {"AGENTS.md", ".morvet/a/x.md", ".morvet/locked/hidden.md", ".morvet/rules/z.md"})
    write_file(project() / rel, "r");
  // Root ignores permission bits, so the locked folder would still be readable without dropping
  // privileges.
  run_unprivileged(home_.root(), [&] {
    fs::permissions(project() / ".morvet" / "locked", fs::perms::none);
    EXPECT_EQ(listed(), (std::vector<std::string>{"agents_md:AGENTS.md", "zivo_rules:.morvet/rules/z.md"}));
    // Permissions are given back so that the folder can be entered and removed again afterwards.
    fs::permissions(project() / ".morvet" / "locked", fs::perms::owner_all);
  });
}

TEST_F(RuleFiles, PreferredPathAndTheLimit) {
  write_file(project() / "AGENTS.md", "a");
  write_file(project() / "AGENT.md", "b");
  auto j = list_project_rules(project().string());
  // With both files present AGENT.md is preferred; with neither, the answer falls back to
  // AGENTS.md, as the empty folder below shows.
  EXPECT_EQ((*j)["preferredAgentsPath"], "AGENT.md");
  // Starting at 1000 keeps every name the same length. With the two files in the project root
  // there are 212 candidates, and the listing stops at kRuleFilesMax.
  for (int i = 0; i < 210; ++i) write_file(project() / ".zivo" / "rules" / ("r" + std::to_string(1000 + i)), "x");
  EXPECT_EQ(list_project_rules(project().string())->at("rules").size(), kRuleFilesMax);
  fs::create_directories(home_.root() / "empty");
  auto none = list_project_rules((home_.root() / "empty").string());
  EXPECT_EQ((*none)["rules"].size(), 0u);
  EXPECT_EQ((*none)["hasAgentsMd"], false);
  EXPECT_EQ((*none)["preferredAgentsPath"], "AGENTS.md");
  EXPECT_EQ(list_project_rules("   ").error(), "empty project path");
  write_file(home_.root() / "file", "x");
  // The error quotes the path after trimming, without the leading blank.
  EXPECT_EQ(list_project_rules(" " + (home_.root() / "file").string()).error(),
            "project path is not a directory: " + (home_.root() / "file").string());
}

TEST_F(RuleFiles, TemplateIsCreatedOnceAndNeverOverwrites) {
  fs::create_directories(project());
  auto made = ensure_agents_template(project().string());
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ((*made)["created"], true);
  EXPECT_EQ((*made)["alreadyExisted"], false);
  const std::string body = read_file(project() / "AGENTS.md");
  // The exact length pins the template's text, so a change to its wording has to change this
  // number too.
  EXPECT_EQ(body.size(), 334u);
  EXPECT_TRUE(body.starts_with("# Project rules\n\n"));
  EXPECT_TRUE(body.ends_with("local credentials.\n"));
  // Different text stands in for a user's edits; the second call must report the file and leave it
  // as it is.
  write_file(project() / "AGENTS.md", "mine");
  auto again = ensure_agents_template(project().string());
  EXPECT_EQ((*again)["alreadyExisted"], true);
  EXPECT_EQ(read_file(project() / "AGENTS.md"), "mine");

  const fs::path other = home_.root() / "other";
  write_file(other / "agent.md", "lower");
  auto existing = ensure_agents_template(other.string());
  EXPECT_EQ((*existing)["relativePath"], "agent.md");
  // Fails only if an AGENTS.md exists with text other than that of agent.md, which is how a
  // template written beside the existing file would show.
  EXPECT_FALSE(fs::exists(other / "AGENTS.md") && read_file(other / "AGENTS.md") != "lower");

  const fs::path dir_case = home_.root() / "dircase";
  // A folder of that name also counts as existing, and it must stay a folder.
  fs::create_directories(dir_case / "AGENTS.md");
  auto d = ensure_agents_template(dir_case.string());
  EXPECT_EQ((*d)["alreadyExisted"], true);
  EXPECT_TRUE(fs::is_directory(dir_case / "AGENTS.md"));
  // A dangling link in the way is reported too: exclusive creation never writes through it.
  const fs::path dangling = home_.root() / "dangling";
  fs::create_directories(dangling);
  // fs::exists follows links and would call this AGENTS.md absent, so a plain check before writing
  // would miss it and create nowhere.md through the link.
  ASSERT_EQ(::symlink((home_.root() / "nowhere.md").c_str(), (dangling / "AGENTS.md").c_str()), 0);
  EXPECT_EQ((*ensure_agents_template(dangling.string()))["alreadyExisted"], true);
  EXPECT_FALSE(fs::exists(home_.root() / "nowhere.md"));
}

}  // namespace
}  // namespace morvet
