// Agent definition and workflow files: scaffolds through the commands, the listing of agents and personas.
#include <gtest/gtest.h>

#include "commands/agent_files.hpp"
#include "support/temp_home.hpp"
#include "worktrees/agent_files.hpp"

namespace morvet {
namespace {

namespace fs = std::filesystem;
using test::write_file;

// User agents live in two places, the application's agent home and ~/.zivo; the helpers below name
// them.
class AgentFilesTest : public test::HomeTest {
 protected:
  fs::path agent_home_agents() const { return home_.app_home() / "agent-home" / "agents"; }
  fs::path zivo() const { return home_.home() / ".zivo"; }
};

TEST_F(AgentFilesTest, ScaffoldNamesRepeatsAndForce) {
  // Without a scope the agent goes to the user's agent home, and the space in the name becomes a
  // dash in both name and file.
  auto first = agents_scaffold(Json{{"name", "my agent"}});
  ASSERT_TRUE(first) << first.error();
  const fs::path file = agent_home_agents() / "my-agent.md";
  EXPECT_EQ(*first, (Json{{"name", "my-agent"}, {"path", file.string()}, {"scope", "user"}, {"created", true},
                          {"overwritten", false}}));
  EXPECT_EQ(read_agent_description(file),
            "Custom agent definition for `my-agent`. Edit when to use it and preferred tools \u2014 do not put secrets here.");
  EXPECT_EQ(agents_scaffold(Json{{"name", "my agent"}}).error(),
            "agent already exists: " + file.string() + " (pass force to overwrite)");
  // Force replaces the file, reported as overwritten and not as created. The description is folded
  // to one line, " two\n words " becoming "two words".
  auto again = agents_scaffold(Json{{"name", "my agent"}, {"force", true}, {"description", " two\n words "}});
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)["overwritten"], true);
  EXPECT_EQ((*again)["created"], false);
  EXPECT_EQ(read_agent_description(file), "two words");
  // The scope is trimmed and lower-cased before it is compared: " PROJECT " is recognised and
  // fails for want of a path, and " Team " is reported as "team".
  EXPECT_EQ(agents_scaffold(Json{{"name", "x"}, {"scope", " PROJECT "}}).error(), "project path required for project scope");
  EXPECT_EQ(agents_scaffold(Json{{"name", "x"}, {"scope", " Team "}}).error(), "unknown agent scope: team");
}

TEST_F(AgentFilesTest, WorkflowScaffoldName) {
  // The extension is taken off before the name is cleaned, so the file is a-b.rhai and not
  // a-b-rhai.rhai.
  auto r = workflows_create(Json{{"name", "a b.rhai"}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["name"], "a-b");
  EXPECT_EQ((*r)["path"], (zivo() / "workflows" / "a-b.rhai").string());
  EXPECT_EQ(workflows_create(Json{{"name", "x"}, {"scope", "agent_home"}}).error(), "unknown workflow scope: agent_home");
}

TEST_F(AgentFilesTest, DescriptionForms) {
  // Quotes come off in pairs, so a lone one stays. A block value gives its first non-blank line,
  // which must be indented. The first description key decides even when empty, and a key after
  // 5000 bytes of front matter, or a value that is not valid UTF-8, gives none.
  struct Case {
    std::string text;
    std::optional<std::string> want;
  } cases[] = {
      {"---\nname: a\ndescription: \"  many   inner  \"\n---\n", "many inner"},
      {"---\ndescription: 'single'\n---\n", "single"},
      {"---\ndescription: \"\n---\n", "\""},
      {"---\ndescription: >\n\n  first line \n  second\n---\n", "first line"},
      {"---\ndescription: |\nunindented\n---\n", std::nullopt},
      {"---\ndescription:\ndescription: later\n---\n", std::nullopt},
      {"no front matter\ndescription: x\n", std::nullopt},
      {"---\n" + std::string(5000, '#') + "\ndescription: far\n---\n", std::nullopt},
      {"---\ndescription: bad \xff\n---\n", std::nullopt},
  };
  int i = 0;
  for (const auto& c : cases) {
    const fs::path f = home_.root() / ("d" + std::to_string(i++) + ".md");
    write_file(f, c.text);
    EXPECT_EQ(read_agent_description(f), c.want) << c.text.substr(0, 60);
  }
}

TEST_F(AgentFilesTest, ListingOrderScopesAndFilters) {
  const fs::path project = home_.root() / "proj";
  // One name in three spellings and folders. The project's and the user's are both listed, being
  // of different scopes; within the user scope case is ignored and the one in ~/.zivo hides the
  // agent home's.
  write_file(project / ".zivo/agents/Shared.md", "---\ndescription: from project\n---\n");
  write_file(zivo() / "agents/shared.md", "---\ndescription: from user\n---\n");
  write_file(agent_home_agents() / "SHARED.md", "x");
  write_file(agent_home_agents() / "home-only.MD", "x");
  write_file(zivo() / "agents/beta-longer.markdown", "x");
  write_file(zivo() / "agents/beta.md", "x");
  // None of the next four may be listed as an agent: a hidden file, two with other extensions, and
  // a folder named like an agent.
  write_file(zivo() / "agents/.hidden.md", "x");
  write_file(zivo() / "agents/notes.txt", "x");
  write_file(zivo() / "agents/conf.toml", "x");
  fs::create_directories(zivo() / "agents/folder.md");
  write_file(zivo() / "bundled/agents/explore.md", "x");
  // The .toml extension that is refused for agents is accepted for personas.
  write_file(zivo() / "personas/critic.toml", "x");
  write_file(zivo() / "bundled/personas/guide.md", "x");

  const Json r = list_agents_and_personas(" " + project.string() + " ");
  std::vector<std::string> seen;
  for (const auto& e : r["agents"]) seen.push_back(e["scope"].get<std::string>() + ":" + e["name"].get<std::string>());
  // Project comes first, then user, then bundled, sorted by name within a scope. Sorting by file
  // name would put beta-longer.markdown before beta.md, since a dash sorts before a dot.
  EXPECT_EQ(seen, (std::vector<std::string>{"project:Shared", "user:beta", "user:beta-longer", "user:home-only",
                                            "user:shared", "bundled:explore"}));
  EXPECT_EQ(r["agents"][0]["description"], "from project");
  EXPECT_EQ(r["agents"][4]["path"], (zivo() / "agents/shared.md").string());
  // An agent without a description has no such key at all, not a null one.
  EXPECT_FALSE(r["agents"][1].contains("description"));
  ASSERT_EQ(r["personas"].size(), 2u);
  EXPECT_EQ(r["personas"][0], (Json{{"name", "critic"}, {"path", (zivo() / "personas/critic.toml").string()}, {"scope", "user"}}));
  EXPECT_EQ(r["userAgentsDir"], agent_home_agents().string());
  EXPECT_EQ(r["projectPersonasDir"], (project / ".zivo/personas").string());

  const Json none = list_agents_and_personas("   ");
  EXPECT_TRUE(none["projectAgentsDir"].is_null());
  EXPECT_TRUE(none["projectPersonasDir"].is_null());
  // Without a project the six agents lose just the project's one.
  EXPECT_EQ(none["agents"].size(), 5u);
}

}  // namespace
}  // namespace morvet
