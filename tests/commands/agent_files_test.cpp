// The workflow and agent definition commands: scaffolds in their scopes, refusals, listing and the catalogue.
#include <gtest/gtest.h>

#include "commands/agent_files.hpp"
#include "core/paths.hpp"
#include "stores/settings.hpp"
#include "support/temp_home.hpp"

namespace morvet {
namespace {

using test::read_file;
using test::write_file;

class AgentFiles : public test::HomeTest {
 protected:
  static Json ok(Result<Json> r) { return r ? *r : Json{{"error", r.error()}}; }
  static std::string err(Result<Json> r) { return r ? std::string("<ok>") : r.error(); }
  fs::path zivo() const { return home_.home() / ".zivo"; }
  fs::path agent_home() const { return agent_home_dir(load_settings().sessionDataMode); }
};

TEST_F(AgentFiles, WorkflowCreateScopesAndRefusals) {
  Json made = ok(workflows_create({{"name", "nightly build.RHAI"}}));
  const fs::path file = zivo() / "workflows/nightly-build.rhai";
  EXPECT_EQ(made, (Json{{"name", "nightly-build"}, {"path", file.string()}, {"scope", "user"}, {"created", true},
                        {"overwritten", false}}));
  EXPECT_TRUE(read_file(file).starts_with("// Workflow scaffold: nightly-build\n"));
  EXPECT_EQ(err(workflows_create({{"name", "nightly-build"}})),
            "workflow already exists: " + file.string() + " (pass force to overwrite)");
  Json again = ok(workflows_create({{"name", "nightly-build"}, {"force", true}}));
  EXPECT_EQ(again["created"], false);
  EXPECT_EQ(again["overwritten"], true);

  const std::pair<Json, std::string> refusals[] = {
      {{{"name", "readme"}}, "reserved workflow name"},
      {{{"name", "a/b"}}, "invalid workflow name"},
      {{{"name", "x"}, {"scope", " Agent_Home "}}, "unknown workflow scope: agent_home"},
      {{{"name", "x"}, {"scope", "project"}, {"projectPath", "  "}}, "project path required for project scope"},
      {{{"name", "x"}, {"scope", "PROJECT"}, {"projectPath", "/w/../etc"}}, "invalid project path"},
  };
  for (const auto& [args, want] : refusals) EXPECT_EQ(err(workflows_create(args)), want) << args.dump();

  const fs::path project = home_.root() / "proj";
  Json in_project = ok(workflows_create({{"name", "ship"}, {"scope", " project "}, {"projectPath", project.string()}}));
  EXPECT_EQ(in_project["path"], (project / ".zivo/workflows/ship.rhai").string());

  write_file(agent_home() / "workflows/SHIP.rhai", "");
  write_file(agent_home() / "workflows/only-home.rhai", "");
  Json list = ok(workflows_list({{"projectPath", " " + project.string() + " "}}));
  std::vector<std::string> got;
  for (const auto& e : list["workflows"]) got.push_back(e["scope"].get<std::string>() + ":" + e["name"].get<std::string>());
  EXPECT_EQ(got, (std::vector<std::string>{"project:ship", "user:nightly-build", "agent_home:only-home"}));
  EXPECT_EQ(list["projectDir"], (project / ".zivo/workflows").string());
  EXPECT_EQ(list["agentHomeDir"], (agent_home() / "workflows").string());
  EXPECT_EQ(list["createWorkflowSkill"], (zivo() / "bundled/skills/create-workflow/SKILL.md").string());
  EXPECT_TRUE(ok(workflows_list({{"projectPath", " "}}))["projectDir"].is_null());
}

TEST_F(AgentFiles, AgentScaffoldGoesToTheAgentHome) {
  Json made = ok(agents_scaffold({{"name", "code reviewer"}}));
  const fs::path file = agent_home() / "agents/code-reviewer.md";
  EXPECT_EQ(made["path"], file.string());
  EXPECT_EQ(made["scope"], "user");
  EXPECT_NE(read_file(file).find("name: code-reviewer\n"), std::string::npos);
  EXPECT_EQ(err(agents_scaffold({{"name", "code reviewer"}})),
            "agent already exists: " + file.string() + " (pass force to overwrite)");
  EXPECT_EQ(err(agents_scaffold({{"name", "x"}, {"scope", "team"}})), "unknown agent scope: team");
  fs::create_directories(agent_home() / "agents/dir.md");
  EXPECT_TRUE(err(agents_scaffold({{"name", "dir"}, {"force", true}})).starts_with("could not write agent file: "));
}

TEST_F(AgentFiles, CatalogPrecedenceAndOrder) {
  Json bare = ok(agents_catalog(Json::object()));
  EXPECT_EQ(bare["agents"], (Json::parse(R"([{"name":"explore","source":"builtin"},
      {"name":"general-purpose","source":"builtin"},{"name":"plan","source":"builtin"}])")));
  EXPECT_FALSE(bare.contains("projectDir"));
  EXPECT_EQ(bare["userDir"], (zivo() / "agents").string());

  const fs::path project = home_.root() / "proj";
  write_file(zivo() / "bundled/agents/explore.md", "");
  write_file(zivo() / "agents/explore.md", "");
  write_file(project / ".zivo/agents/EXPLORE.markdown", "");
  write_file(zivo() / "agents/Plan.md", "");
  write_file(zivo() / "agents/Zeta.md", "");
  write_file(agent_home() / "agents/zeta.md", "");
  write_file(agent_home() / "agents/alpha.md", "");
  write_file(zivo() / "agents/README.md", "");
  write_file(zivo() / "agents/notes.txt", "");
  Json cat = ok(agents_catalog({{"projectPath", project.string()}}));
  std::vector<std::string> got;
  for (const auto& e : cat["agents"]) got.push_back(e["source"].get<std::string>() + ":" + e["name"].get<std::string>());
  EXPECT_EQ(got, (std::vector<std::string>{"user:alpha", "project:EXPLORE", "builtin:general-purpose", "user:Plan",
                                           "user:Zeta"}));
  EXPECT_EQ(cat["agents"][4]["path"], (zivo() / "agents/Zeta.md").string()) << "the user folder wins over the agent home";
  EXPECT_EQ(cat["projectDir"], (project / ".zivo/agents").string());
}

}  // namespace
}  // namespace morvet
