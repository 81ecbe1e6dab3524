// The installed plug-in list: identities, the disabled names of config.toml, the inspection index.
#include <gtest/gtest.h>

#include "extensions/plugins.hpp"

namespace morvet {
namespace {

// Hand-written plug-in reports go through plugin_entries_from_report, and the entries are compared
// as serialised JSON, so an absent key, a derived value and the order are all pinned. The report
// is joined with two side inputs: the disabled names, which disabled_plugin_names reads from
// configuration text, and the index that index_inspect_plugins builds from a second document. The
// last test covers the text shown when a plug-in command fails.
TEST(PluginList, IdentitiesScopesAndOrder) {
  const Json report = Json::parse(R"({"installed":[
    {"id":"demo@mkt"},
    {"name":"Zed","id":"z@inline[x]","status":"broken","enabled":true},
    {"pluginId":"inl@INLINE","installPath":"/h/.zivo/installed-plugins/inl"},
    {"name":"zed","repoKey":"a","mcpServers":{"x":{},"y":{}}},
    {"id":"@only"},
    "not an object",
    {"name":"off","enabled":false}
  ]})");
  auto entries = plugin_entries_from_report(report, {"acme/tools/zed"}, {});
  ASSERT_TRUE(entries) << entries.error();
  std::vector<std::string> dumps;
  for (const auto& e : *entries) dumps.push_back(plugin_entry_json(e).dump());
  // Order ignores case, and "zed" precedes "Zed" although the report has them the other way round.
  // "demo@mkt" splits into name and marketplace, while "@only" has nothing before the @ and stays
  // whole. The entry "acme/tools/zed" disables "zed" by its last segment. The bare string in the
  // report is dropped without an error.
  EXPECT_EQ(dumps, (std::vector<std::string>{
                       R"({"enabled":true,"name":"@only","repoKey":"@only","source":"@only","status":"installed"})",
                       R"({"enabled":true,"marketplace":"mkt","name":"demo","repoKey":"demo@mkt","scope":"mkt","source":"demo@mkt","status":"installed"})",
                       R"({"enabled":true,"name":"inl","path":"/h/.zivo/installed-plugins/inl","scope":"user","source":"inl@INLINE","status":"installed"})",
                       R"({"enabled":false,"name":"off","status":"installed"})",
                       R"({"enabled":false,"name":"zed","provides":{"agents":0,"hooks":false,"mcpServers":2,"skills":0},"repoKey":"a","status":"installed"})",
                       R"({"enabled":true,"name":"Zed","repoKey":"z@inline[x]","source":"z@inline[x]","status":"broken"})",
                   }));
  EXPECT_EQ(plugin_entries_from_report(Json::object(), {}, {}).error(), "plugin list JSON is not an array");
}

TEST(PluginList, DisabledNamesFromConfig) {
  // A second disabled key adds to the set instead of replacing it, and the array under [x] is
  // ignored.
  EXPECT_EQ(disabled_plugin_names("[x]\ndisabled = [\"no\"]\n[plugins]\ndisabled = [\n  \"a\",\n  'b\\'c',\n]\ndisabled=[\"d\"]\n"),
            (std::set<std::string>{"a", "b'c", "d"}));
  // An array still open at the next table header gives no names, not even "a".
  EXPECT_EQ(disabled_plugin_names("[plugins]\ndisabled = [\"a\",\n[next]\ndisabled = [\"b\"]\n"), std::set<std::string>{});
  EXPECT_TRUE(is_plugin_disabled("p", "r", {"x/y/p"}));
  EXPECT_TRUE(is_plugin_disabled("p", "o/r", {"m/o/r"}));
  EXPECT_FALSE(is_plugin_disabled("p", std::nullopt, {"P"}));
}

TEST(PluginList, InspectionIndexFeedsScopeAndProvides) {
  const Json inspect = Json::parse(R"({"plugins":[
    {"name":"a","path":"/p/a","scope":"project","provides":{"skills":2,"agents":-1,"hooks":true,"mcp_servers":3}},
    {"name":"b","provides":null}
  ]})");
  const auto index = index_inspect_plugins(inspect);
  // "other" shares no name with the index and finds its record by the path /p/a; "b" has no path
  // and is found by name.
  auto entries = plugin_entries_from_report(Json::parse(R"([{"name":"other","path":"/p/a"},{"name":"b"}])"), {}, index);
  ASSERT_TRUE(entries);
  EXPECT_EQ(plugin_entry_json((*entries)[1]).dump(),
            R"({"enabled":true,"name":"other","path":"/p/a","provides":{"agents":0,"hooks":true,"mcpServers":3,"skills":2},"scope":"project","status":"installed"})");
  // A null provides in the index still yields the block, with everything zero or false.
  EXPECT_EQ(plugin_entry_json((*entries)[0])["provides"].dump(), R"({"agents":0,"hooks":false,"mcpServers":0,"skills":0})");
}

TEST(PluginList, FailureText) {
  CliRunOutput run;
  EXPECT_EQ(plugin_failure_text(run, "fallback"), "fallback");
  run.stdout = "out";
  EXPECT_EQ(plugin_failure_text(run, "fallback"), "out");
  std::string err;
  for (int i = 0; i < 500; ++i) err += "\xc3\xa9";
  run.stderr = err;
  // stderr wins over stdout. The 500 two-byte characters make 1000 bytes, and the cut at 800 bytes
  // leaves 400 whole characters.
  EXPECT_EQ(plugin_failure_text(run, "fallback"), err.substr(0, 800));
}

}  // namespace
}  // namespace morvet
