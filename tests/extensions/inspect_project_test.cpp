// The project inspection answer built from the CLI's inspect document: members, fallbacks and the
// empty values.
#include <gtest/gtest.h>

#include "extensions/inspect_project.hpp"
#include "support/temp_home.hpp"

namespace morvet {
namespace {

using namespace morvet::test;

SortedJson build(const std::string& doc, const std::optional<std::string>& project = std::nullopt,
                 const std::vector<std::string>& seeds = {}) {
  return build_project_inspection(Json::parse(doc), project, std::nullopt, seeds);
}

class ProjectInspection : public HomeTest {};

TEST_F(ProjectInspection, EmptyValuesWithTheRunError) {
  auto r = build_project_inspection(std::nullopt, std::nullopt, "Morvet CLI not found", {"m1"});
  EXPECT_EQ(r.size(), 19u);
  EXPECT_EQ(r.dump(),
            R"({"agents":[],"channel":null,"configLayers":[],"cwd":null,"error":"Morvet CLI not found",)"
            R"("hasProjectZivoDir":false,"hooks":[],"hooksCount":0,"mcp":[],"modelsHints":["m1"],)"
            R"("permissions":{"loaded":0,"managedSettingsActive":false,"managedSettingsExists":null,)"
            R"("managedSettingsPath":null,"sourcesCount":0},"plugins":[],"projectPath":null,"projectRoot":null,)"
            R"("projectTrusted":null,"projectZivoPath":null,"rules":[],"skills":{"bySource":{},"names":[],"sample":[],)"
            R"("total":0,"userInvocable":0},"zivoVersion":null})");
  EXPECT_EQ(build("[1,2]", std::nullopt, {"m1"}).dump(), build_project_inspection(std::nullopt, std::nullopt, std::nullopt, {"m1"}).dump());
}

TEST_F(ProjectInspection, DocumentMembers) {
  auto r = build(R"({
    "projectRoot":" /p ", "projectTrusted":true, "cwd":"", "zivo_version":"1.2", "channel":" beta ",
    "projectInstructions":[{"path":"AGENTS.md","file_type":"agents","sizeBytes":12.5,"size_bytes":300},{"path":" "},7],
    "rules":[{"path":"ignored.md"}],
    "plugins":[{"name":"p1","enabled":false,"provides":{"skills":2,"mcp_servers":1,"hooks":true}},{"name":"p2","provides":null},{"name":"p3"}],
    "mcpServers":[{"name":"m","source":"unknown"},{"name":"n","source":{"type":" user "},"transport":"stdio","target":"run"}],
    "mcp":[{"name":"ignored"}],
    "agents":[{"name":"a"},{"name":"b","source":"project"},{"name":""}],
    "hooks":["  pre ", "", {"matcher":"x"}, {"name":"post","hook_type":"cmd","path":"/h","plugin":"p1"}, {"event":"e","source":""}],
    "configSources":{"layers":[{"path":"/c","role":"user"},3]},
    "permissions":{"loaded":3,"managedSettingsActive":true,"managedSettingsExists":false,"sources":[1,2]}
  })", "  ");
  EXPECT_EQ(r["projectRoot"], "/p");
  EXPECT_EQ(r["projectPath"], "/p");
  EXPECT_EQ(r["projectTrusted"], true);
  EXPECT_TRUE(r["cwd"].is_null());
  EXPECT_EQ(r["zivoVersion"], "1.2");
  EXPECT_EQ(r["channel"], "beta");
  EXPECT_EQ(r["modelsHints"].dump(), R"(["channel:beta"])");
  EXPECT_EQ(r["rules"].dump(), R"([{"fileType":"agents","path":"AGENTS.md","scope":null,"sizeBytes":300}])");
  EXPECT_EQ(r["plugins"].dump(),
            R"([{"enabled":false,"name":"p1","path":null,"provides":{"agents":0,"hooks":true,"mcpServers":1,"skills":2},"scope":null},)"
            R"({"enabled":null,"name":"p2","path":null,"provides":{"agents":0,"hooks":false,"mcpServers":0,"skills":0},"scope":null},)"
            R"({"enabled":null,"name":"p3","path":null,"provides":null,"scope":null}])");
  EXPECT_EQ(r["mcp"].dump(),
            R"([{"name":"m","source":null,"target":null,"transport":null},{"name":"n","source":"user","target":"run","transport":"stdio"}])");
  EXPECT_EQ(r["agents"].dump(), R"([{"name":"a","source":"unknown"},{"name":"b","source":"project"}])");
  EXPECT_EQ(r["hooks"].dump(),
            R"([{"event":"pre"},{"event":"post","hookType":"cmd","matcher":null,"source":"p1","target":"/h"},)"
            R"({"event":"e","hookType":null,"matcher":null,"source":"","target":null}])");
  EXPECT_EQ(r["hooksCount"], 3);
  EXPECT_EQ(r["configLayers"].dump(), R"([{"path":"/c","role":"user"},{"path":null,"role":null}])");
  EXPECT_EQ(r["permissions"].dump(),
            R"({"loaded":3,"managedSettingsActive":true,"managedSettingsExists":false,"managedSettingsPath":null,"sourcesCount":2})");
}

TEST_F(ProjectInspection, EdgeCasesOfTheLists) {
  EXPECT_EQ(build(R"({"projectInstructions":null,"rules":[{"path":"r"}]})")["rules"].dump(), "[]");
  EXPECT_EQ(build(R"({"rules":[{"path":"r"}]})")["rules"][0]["path"], "r");
  EXPECT_EQ(build(R"({"hooks":[{"matcher":"a"},{"matcher":"b"},{"matcher":"c"},{"matcher":"d"}]})")["hooksCount"], 4);
  EXPECT_EQ(build(R"({"mcp":[{"name":"only"}]})")["mcp"][0]["name"], "only");
  EXPECT_EQ(build(R"({"mcpServers":{},"mcp":[{"name":"x"}]})")["mcp"].dump(), "[]");
  EXPECT_EQ(build(R"({"channel":"unknown"})")["modelsHints"].dump(), "[]");
  EXPECT_EQ(build(R"({"permissions":{"managedSettingsPath":")" + std::string(1000, 'p') + R"("}})")["permissions"]["managedSettingsPath"],
            std::string(400, 'p'));
}

TEST_F(ProjectInspection, Skills) {
  std::string skills = R"([{"name":"b","source":{"type":"user"}},{"name":"a"},"x",{"name":" "},{"name":"c","source":"user"}])";
  auto s = build(R"({"skills":)" + skills + "}")["skills"];
  EXPECT_EQ(s.dump(), R"({"bySource":{"unknown":1,"user":2},"names":["a","b","c"],"sample":[],"total":5,"userInvocable":0})");
  std::string many = "[";
  for (int i = 29; i >= 0; --i) many += R"({"name":"s)" + std::to_string(100 + i) + R"(","userInvocable":true},)";
  many += R"({"name":"n1","userInvocable":null,"user_invocable":true},{"name":"n2","user_invocable":true}])";
  auto m = build(R"({"skills":)" + many + "}")["skills"];
  EXPECT_EQ(m["userInvocable"], 31);
  EXPECT_EQ(m["sample"].size(), 12u);
  EXPECT_EQ(m["sample"][0], "n2");
  EXPECT_EQ(m["sample"][11], "s110");
}

TEST_F(ProjectInspection, ModelHints) {
  auto r = build(R"({"models":["A"," C ",{"id":"B"},{"name":"","model":"D"},5],"default_model":"E","channel":"x"})",
                 std::nullopt, {"A", "B"});
  EXPECT_EQ(r["modelsHints"].dump(), R"(["A","B","C","D","channel:x","E"])");
  const std::vector<std::string> ids{"a", "a", "b", "def", "c", "c", "b", "a", "late"};
  EXPECT_EQ(model_hint_seeds("def", ids), (std::vector<std::string>{"def", "a", "b", "c"}));
  EXPECT_EQ(model_hint_seeds(" ", {"a", "a", "b", "c"}), (std::vector<std::string>{"a", "b", "c"}));
}

TEST_F(ProjectInspection, ProjectZivoFolderAndPath) {
  TempDir project;
  auto plain = build("{}", "  " + project.path().string() + " ");
  EXPECT_EQ(plain["projectPath"], project.path().string());
  EXPECT_EQ(plain["hasProjectZivoDir"], false);
  EXPECT_TRUE(plain["projectZivoPath"].is_null());
  write_file(project.path() / ".zivo" / "x", "");
  auto with = build(R"({"projectRoot":"/elsewhere"})", project.path().string());
  EXPECT_EQ(with["hasProjectZivoDir"], true);
  EXPECT_EQ(with["projectZivoPath"], (project.path() / ".zivo").string());
  EXPECT_EQ(with["projectPath"], project.path().string());
  EXPECT_EQ(with["projectRoot"], "/elsewhere");
}

TEST_F(ProjectInspection, SourceLabels) {
  EXPECT_EQ(inspect_source_label(Json::parse(R"({"type":" t "})")), "t");
  EXPECT_EQ(inspect_source_label(Json::parse(R"({"type":3})")), "unknown");
  EXPECT_EQ(inspect_source_label(Json(" s ")), "s");
  EXPECT_EQ(inspect_source_label(Json(nullptr)), "unknown");
}

}  // namespace
}  // namespace morvet
