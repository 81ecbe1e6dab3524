// The marketplace list report's shapes and entries, the removal target, and the available plug-ins report.
#include <gtest/gtest.h>

#include "extensions/marketplace_available.hpp"
#include "extensions/marketplace_sources.hpp"

namespace morvet {
namespace {

// Feeds hand-written CLI output to the readers behind the marketplace list, the removal target and
// the available plug-ins report, with no process started. The dump helpers turn a reader's result
// into one string, either the JSON of its entries or "error: " and the message, so success and
// failure share one table of expected text. Single fields, such as counts and flags, are checked
// on one parsed element instead. Many cases pin which key wins when several are present, and
// whether a blank or mistyped value falls through to the next key.
CliRunOutput ok_run(std::string out) { return CliRunOutput{std::move(out), "", true}; }

// Takes the whole run, not just its text, so that failed runs can go through the same path as
// successful ones.
std::string sources_dump(const CliRunOutput& run) {
  auto r = marketplace_sources_from_run(run);
  if (!r) return "error: " + r.error();
  SortedJson a = SortedJson::array();
  for (const auto& s : *r) a.push_back(marketplace_source_json(s));
  return a.dump();
}

// The first wrapper key present decides: an object under "sources" is an error even when
// "marketplaces" holds a proper array. Empty output counts as an empty list, while "null" and "{}"
// do not.
TEST(MarketplaceList, ReportShapes) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "[]"},
      {"[]", "[]"},
      {R"({"sources":[]})", "[]"},
      {R"({"marketplaces":[]})", "[]"},
      {"{}", "error: marketplace list JSON is not an array"},
      {R"({"sources":{}})", "error: marketplace list JSON is not an array"},
      {R"({"sources":{},"marketplaces":[{"name":"a"}]})", "error: marketplace list JSON is not an array"},
      {"null", "error: marketplace list JSON is not an array"},
      {"\"x\"", "error: marketplace list JSON is not an array"},
      {"[] x", "error: Failed to parse marketplace list JSON: "},
  };
  // Only the start is compared, because the parse error goes on with the parser's own detail. A
  // "[]" expectation still rules out entries, since a filled list would start with "[{".
  for (const auto& [out, want] : cases) {
    const std::string got = sources_dump(ok_run(out));
    EXPECT_TRUE(got.starts_with(want)) << out << " -> " << got;
  }
  // A failed run is reported by its standard error, never by its standard output; with both empty,
  // a fixed message names the command.
  EXPECT_EQ(sources_dump(CliRunOutput{"", "", false}), "error: zivo plugin marketplace list failed");
  EXPECT_EQ(sources_dump(CliRunOutput{"out", "err", false}), "error: err");
}

// Entries keep their order, and those without a usable name are dropped: the blank name, the
// missing one, the bare 7 and the numeric name.
TEST(MarketplaceList, EntriesNormalised) {
  // Each name marks the rule it tries. A blank "url" gives way to "repo", which comes before
  // "source.url". A blank text "source" yields the kind "git" and still hides "kind". A numeric
  // "path" gives way to "source.path".
  const std::string report = R"([
    {"name":"  mk  ","repo":"acme/plugins"},
    {"name":"twice","repo":"acme/p.git"},
    {"name":"web","repo":"https://example.org/x"},
    {"name":"blankurl","url":"   ","repo":"o/r","source":{"url":"https://nope"}},
    {"name":"strsrc","source":"  local ","kind":"ignored"},
    {"name":"blanksrc","source":" ","kind":"ignored"},
    {"name":"obj","source":{"url":"https://h/x.git","branch":"dev","path":"/p"},"type":"github","branch":"main"},
    {"name":"objgit","source":{"git":"git@h:x.git","branch":""},"branch":"main","installLocation":"/i"},
    {"name":"numpath","path":3,"source":{"path":" /from/src "}},
    {"name":"  "}, {"repo":"no/name"}, 7, {"name":5}
  ])";
  // The short form "acme/plugins" becomes a GitHub address with ".git" added unconditionally, so
  // "acme/p.git" ends in ".git.git"; a full address is kept as it is. In "objgit" the empty branch
  // inside "source" hides the outer "main", so no branch is written.
  EXPECT_EQ(sources_dump(ok_run(report)),
            R"([{"kind":"git","name":"mk","url":"https://github.com/acme/plugins.git"},)"
            R"({"kind":"git","name":"twice","url":"https://github.com/acme/p.git.git"},)"
            R"({"kind":"git","name":"web","url":"https://example.org/x"},)"
            R"({"kind":"git","name":"blankurl","url":"https://github.com/o/r.git"},)"
            R"({"kind":"local","name":"strsrc"},)"
            R"({"kind":"git","name":"blanksrc"},)"
            R"({"branch":"dev","kind":"github","name":"obj","path":"/p","url":"https://h/x.git"},)"
            R"({"kind":"git","name":"objgit","path":"/i","url":"git@h:x.git"},)"
            R"({"kind":"git","name":"numpath","path":"/from/src"}])");
}

// A listed name is matched without regard to case and replaced by its address, else by its path,
// else the input is returned.
TEST(MarketplaceList, RemoveTarget) {
  // Two names differ only in case, so the order matters: "aCME" must give the first entry's
  // address. "/abs" is listed as a trap, because input that looks like a path is returned without
  // a lookup.
  const std::vector<MarketplaceSource> listed = {
      {"Acme", "git", "https://acme/x.git", "/acme", std::nullopt},
      {"acme", "git", "https://second", std::nullopt, std::nullopt},
      {"local", "git", std::nullopt, "/srv/local", std::nullopt},
      {"bare", "git", std::nullopt, std::nullopt, std::nullopt},
      {"/abs", "git", "https://never", std::nullopt, std::nullopt},
  };
  const std::pair<const char*, const char*> cases[] = {
      {"aCME", "https://acme/x.git"}, {"LOCAL", "/srv/local"}, {"bare", "bare"},     {"other", "other"},
      {"/abs", "/abs"},              {"~/m", "~/m"},          {"C:\\m", "C:\\m"},   {"d:/m", "d:/m"},
      {"git@h:x", "git@h:x"},        {"x.git", "x.git"},      {"a://b", "a://b"},   {"acmé", "acmé"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(resolve_remove_target(in, listed), want) << in;
  // With nothing listed, the input comes back with its case unchanged.
  EXPECT_EQ(resolve_remove_target("Acme", {}), "Acme");
}

// Wraps the text in a successful run, so the failed run further down has to call the reader
// directly.
std::string available_dump(const std::string& out) {
  auto r = available_plugins_from_run(ok_run(out));
  if (!r) return "error: " + r.error();
  SortedJson a = SortedJson::array();
  for (const auto& p : *r) a.push_back(available_plugin_json(p));
  return a.dump();
}

// Entries under "available" are kept whatever their status, and are reported as "available" even
// when they say "installed". Under "plugins" a text status must equal "available" after trimming
// and ignoring case, so "b" and the empty status of "d" are dropped, while a missing or numeric
// status passes.
TEST(MarketplaceAvailable, ShapesAndStatusFilter) {
  // Unlike the marketplace list, a first key of the wrong type is passed over here: "available" as
  // 3 leaves the array under "plugins" to be read.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"available":[{"name":"a","status":"installed"}]})",
       R"([{"hasAgents":false,"hasHooks":false,"hasMcp":false,"name":"a","status":"available"}])"},
      {R"({"plugins":[{"name":"a","status":" Available "},{"name":"b","status":"installed"},{"name":"c"},{"name":"d","status":""},{"name":"e","status":3}]})",
       R"([{"hasAgents":false,"hasHooks":false,"hasMcp":false,"name":"a","status":"available"},)"
       R"({"hasAgents":false,"hasHooks":false,"hasMcp":false,"name":"c","status":"available"},)"
       R"({"hasAgents":false,"hasHooks":false,"hasMcp":false,"name":"e","status":"available"}])"},
      {R"({"available":3,"plugins":[]})", "[]"},
      {"[]", "[]"},
      {"  ", "[]"},
      {"{}", "error: available plugins JSON is not an array"},
      {"\"s\"", "error: available plugins JSON is not an array"},
      {"nope", "error: Failed to parse available plugins JSON: "},
  };
  for (const auto& [out, want] : cases) {
    const std::string got = available_dump(out);
    EXPECT_TRUE(got.starts_with(want)) << out << " -> " << got;
  }
  CliRunOutput failed{"", "", false};
  EXPECT_EQ(available_plugins_from_run(failed).error(), "zivo plugin list --available failed");
}

// The name and marketplace may come from separate keys or from a "name@marketplace" identifier.
TEST(MarketplaceAvailable, IdentifiersAndCounts) {
  struct Case {
    const char* element;
    const char* name;
    const char* marketplace;  // nullptr: none
  };
  // The marketplace "inline" means none, whatever its case or padding. An identifier that starts
  // with "@" has no name part, so the whole of "@acme" serves as the name. A numeric
  // "marketplaceName" hides "marketplace", and the marketplace then comes from the identifier:
  // "pid", not "m".
  const Case cases[] = {
      {R"({"pluginId":"tool@acme"})", "tool", "acme"},
      {R"({"pluginId":"tool@inline"})", "tool", nullptr},
      {R"({"pluginId":"tool@ InLine "})", "tool", nullptr},
      {R"({"pluginId":" @acme "})", "@acme", "acme"},
      {R"({"pluginId":"solo"})", "solo", nullptr},
      {R"({"name":"n","marketplaceName":3,"marketplace":"m","pluginId":"x@pid"})", "n", "pid"},
      {R"({"name":"n","marketplace":" m "})", "n", "m"},
  };
  for (const auto& c : cases) {
    auto p = available_plugin_from_element(Json::parse(c.element), true);
    ASSERT_TRUE(p) << c.element;
    EXPECT_EQ(p->name, c.name) << c.element;
    // The null pointer is turned into an empty optional first, because building a std::string from
    // it would be undefined behaviour.
    EXPECT_EQ(p->marketplace, c.marketplace ? std::optional<std::string>(c.marketplace) : std::nullopt) << c.element;
  }
  // Without a name or a usable identifier there is no record at all.
  EXPECT_FALSE(available_plugin_from_element(Json::parse(R"({"pluginId":" "})"), true));
  EXPECT_FALSE(available_plugin_from_element(Json::object(), false));

  // Dereferences the result unchecked, so every element passed in must carry a name.
  auto counts = [](const char* element) { return *available_plugin_from_element(Json::parse(element), false); };
  // A zero count yields to the length of the component list, here 3. Fractions and negative
  // numbers give no count rather than a rounded or wrapped one.
  EXPECT_EQ(counts(R"({"name":"a","skill_count":0,"components":{"skills":[1,2,3]}})").skill_count, 3u);
  EXPECT_EQ(counts(R"({"name":"a","skill_count":2.5})").skill_count, std::nullopt);
  EXPECT_EQ(counts(R"({"name":"a","skill_count":-1})").skill_count, std::nullopt);
  // A key that is present but null still hides its other spelling, so the 4 is not used.
  EXPECT_EQ(counts(R"({"name":"a","skill_count":null,"skillCount":4})").skill_count, std::nullopt);
  // A false flag can be overruled by a filled component list. In the next case the empty
  // "mcpServers" is found first and hides the filled "mcp_servers".
  EXPECT_TRUE(counts(R"({"name":"a","has_mcp":false,"components":{"mcp_servers":[{}]}})").has_mcp);
  EXPECT_FALSE(counts(R"({"name":"a","has_mcp":false,"components":{"mcpServers":[],"mcp_servers":[{}]}})").has_mcp);
  // The text "true" is not a boolean and does not set the flag; a filled "hooks" list still does.
  EXPECT_FALSE(counts(R"({"name":"a","hasHooks":"true"})").has_hooks);
  EXPECT_TRUE(counts(R"({"name":"a","hasHooks":"true","components":{"hooks":[1]}})").has_hooks);
  EXPECT_TRUE(counts(R"({"name":"a","has_agents":true})").has_agents);
}

}  // namespace
}  // namespace morvet
