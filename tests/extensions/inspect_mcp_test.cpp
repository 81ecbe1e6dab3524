// The MCP inspection rows: from the inspect report, else from the configured servers, with switches.
#include <gtest/gtest.h>

#include "extensions/inspect_mcp.hpp"

namespace morvet {
namespace {

InspectRunOutcome report(const std::string& doc) { return {Json::parse(doc), std::nullopt}; }

McpServerConfig server(std::string name) {
  McpServerConfig s;
  s.name = std::move(name);
  return s;
}

TEST(McpInspection, RowsFromTheReport) {
  const ExtensionsPrefs prefs{{{"off", false}}, {}};
  struct Case {
    std::string doc, servers;
  } cases[] = {
      {R"({"mcpServers":[{"name":"  word  ","transport":" t ","vendor":5},{"name":""},{"name":3},"x"]})",
       R"([{"compatibilityStatus":null,"enabled":true,"name":"word","target":null,"transport":" t ","vendor":null}])"},
      {R"({"mcp":[{"name":"off","compatibility_status":"ok"}]})",
       R"([{"compatibilityStatus":"ok","enabled":false,"name":"off","target":null,"transport":null,"vendor":null}])"},
      {R"({"mcpServers":[{"name":"a","compatibilityStatus":"yes","compatibility_status":"no"}],"mcp":[{"name":"b"}]})",
       R"([{"compatibilityStatus":"yes","enabled":true,"name":"a","target":null,"transport":null,"vendor":null}])"},
      {R"({"mcpServers":[{"name":"a","compatibilityStatus":null,"compatibility_status":"no"}]})",
       R"([{"compatibilityStatus":null,"enabled":true,"name":"a","target":null,"transport":null,"vendor":null}])"},
      {R"({"mcpServers":{"name":"a"}})", "[]"},
      {R"({"other":1})", "[]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mcp_inspection_json(report(c.doc), {server("configured")}, prefs)["servers"].dump(), c.servers) << c.doc;
  }
}

TEST(McpInspection, ConfiguredServersWhenThereIsNoReport) {
  McpServerConfig remote = server("remote");
  remote.url = "https://mcp.example/x";
  McpServerConfig local = server("off");
  local.command = "node";
  local.args = std::vector<std::string>{"srv.js", "--port"};
  McpServerConfig args_only = server("args");
  args_only.args = std::vector<std::string>{"a", "b"};
  McpServerConfig typed = server("typed");
  typed.transport = "sse";
  const ExtensionsPrefs prefs{{{"off", false}}, {}};
  const std::vector<McpServerConfig> configured{remote, local, args_only, typed};
  auto no_cli = mcp_inspection_json({std::nullopt, std::string("Morvet CLI not found")}, configured, prefs);
  EXPECT_EQ(no_cli.dump(),
            R"({"error":"Morvet CLI not found","servers":[)"
            R"({"compatibilityStatus":null,"enabled":true,"name":"remote","target":"https://mcp.example/x","transport":"http","vendor":null},)"
            R"({"compatibilityStatus":null,"enabled":false,"name":"off","target":"node","transport":"stdio","vendor":null},)"
            R"({"compatibilityStatus":null,"enabled":true,"name":"args","target":"a b","transport":null,"vendor":null},)"
            R"({"compatibilityStatus":null,"enabled":true,"name":"typed","target":null,"transport":"sse","vendor":null}]})");
  auto unsupported = mcp_inspection_json({}, {remote}, prefs);
  EXPECT_FALSE(unsupported.contains("error"));
  EXPECT_EQ(unsupported["servers"].size(), 1u);
  EXPECT_EQ(mcp_inspection_json(report("[1]"), {remote}, prefs)["servers"].size(), 1u);
}

}  // namespace
}  // namespace morvet
