// The plug-in metadata index from the marketplace caches: manifests, fields, logos and the merge.
#include <gtest/gtest.h>

#include "extensions/plugin_index.hpp"
#include "support/temp_home.hpp"

namespace morvet {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::write_file;

// Builds plug-in caches in a temporary folder and checks the metadata read back from them: which
// manifest is used, how each field falls back, which logo files are accepted, and which record
// survives when two plug-ins share a name. Paths follow cache/market/plugins/name, the layout the
// scan walks, and plugin() only composes such a path, so a folder exists once a file is written
// into it. Some tests scan whole caches into an index keyed by the lower-case name, others call
// the folder, logo or merge functions directly. The folder belongs to the fixture, so each test
// starts empty.
class PluginIndex : public ::testing::Test {
 protected:
  fs::path plugin(const std::string& market, const std::string& name) {
    return tmp_.path() / "cache" / market / "plugins" / name;
  }
  std::map<std::string, MarketplacePluginMeta> scan() { return scan_plugin_caches({tmp_.path() / "cache"}); }
  TempDir tmp_;
};

// Manifests are tried in order, and one that does not parse is passed over: the broken
// .zivo-plugin file gives way to .claude-plugin, and the plain plugin.json is not reached.
TEST_F(PluginIndex, ManifestPriorityAndFields) {
  const fs::path p = plugin("m", "folder");
  write_file(p / ".zivo-plugin/plugin.json", "{not json");
  write_file(p / ".claude-plugin/plugin.json", R"({"name":"  Demo  ","description":"top",
    "interface":{"shortDescription":"short","displayName":" Demo Tool ","longDescription":"long","category":"dev",
                 "developerName":"dev","websiteURL":"https://w"},
    "author":{"name":"  Ann  "},"homepage":"  ","version":" 1.0 ","repository":"r","license":"MIT",
    "keywords":["a"," ",3," b "],"logo":"../assets/logo.png"})");
  write_file(p / "plugin.json", R"({"name":"never"})");
  write_file(p / "assets/logo.png", "png");
  // The key comes from the manifest's trimmed name in lower case, "demo", not from the folder's
  // name.
  auto index = scan();
  // This has to stop the test when the key is missing, since index["demo"] would otherwise insert
  // an empty record.
  ASSERT_EQ(index.count("demo"), 1u);
  EXPECT_EQ(plugin_meta_json(index["demo"]).dump(),
            SortedJson({{"name", "Demo"}, {"displayName", "Demo Tool"}, {"description", "short"},
                        {"longDescription", "long"}, {"category", "dev"}, {"author", "Ann"}, {"version", "1.0"},
                        {"repository", "r"}, {"license", "MIT"}, {"keywords", {"a", "b"}},
                        {"logoPath", (p / "assets/logo.png").string()}, {"rootPath", p.string()}})
                .dump())
      << "the manifest folder is the base of its logo value; a blank homepage does not fall back";
}

// Fallback differs by field. A blank short description ends the search and leaves the key out even
// though "description" has text, whereas a blank author moves on to the developer name. A homepage
// of the wrong type falls back too.
TEST_F(PluginIndex, FieldFallbacks) {
  struct Case {
    const char* manifest;
    const char* key;
    Json want;  // null: the key is absent
  };
  // The last three cases all end at the folder's name, "p": a numeric name, a blank name, and a
  // manifest that is an array rather than an object.
  const Case cases[] = {
      {R"({"interface":{"shortDescription":" "},"description":"d"})", "description", nullptr},
      {R"({"description":" d "})", "description", "d"},
      {R"({"homepage":3,"interface":{"websiteURL":"https://w"}})", "homepage", "https://w"},
      {R"({"author":" ","interface":{"developerName":"dev"}})", "author", "dev"},
      {R"({"name":5})", "name", "p"},
      {R"({"name":"   "})", "name", "p"},
      {R"([1,2])", "name", "p"},
  };
  for (const auto& c : cases) {
    TempDir t;
    write_file(t.path() / "p/plugin.json", c.manifest);
    auto m = read_plugin_folder_meta(t.path() / "p");
    ASSERT_TRUE(m) << c.manifest;
    SortedJson j = plugin_meta_json(*m);
    // A missing key is checked with contains, so that an empty value written out would fail the
    // test.
    if (c.want.is_null()) {
      EXPECT_FALSE(j.contains(c.key)) << c.manifest;
    } else {
      EXPECT_EQ(j[c.key], SortedJson(c.want.get<std::string>())) << c.manifest;
    }
  }
}

// A logo value must lead to a regular file whose real location is inside the plug-in folder.
TEST_F(PluginIndex, LogoOnlyFromInsideThePlugin) {
  const fs::path p = plugin("m", "p");
  write_file(tmp_.path() / "outside.png", "x");
  write_file(p / "assets/icon.png", "icon");
  write_file(p / "assets/logo.png", "logo");
  fs::create_directories(p / "dir.png");
  // The link itself lies inside the plug-in but its target does not, so a check of the path's text
  // alone would accept it.
  fs::create_symlink(tmp_.path() / "outside.png", p / "linked.png");
  write_file(p / ".codex-plugin/plugin.json", "{}");
  const fs::path base = p / ".codex-plugin";
  struct Case {
    const char* value;
    std::optional<fs::path> want;
  };
  // Backslashes count as separators, and a leading slash is not taken as the file system's root:
  // "/assets/logo.png" is found inside the plug-in.
  const Case cases[] = {
      {"..\\assets\\logo.png", p / "assets/logo.png"},
      {"../../outside.png", std::nullopt},
      {"/assets/logo.png", p / "assets/logo.png"},
      {"https://x/logo.png", std::nullopt},
      {"data:image/png;base64,AA", std::nullopt},
      {"linked.png", std::nullopt},
      {"dir.png", std::nullopt},
      {"missing.png", std::nullopt},
      {"  ", std::nullopt},
  };
  for (const auto& c : cases) {
    // The value is tried against the manifest folder first, then against the plug-in root. The
    // second try matters for "linked.png" and "dir.png", which exist only at the root; without it
    // they would merely be missing.
    auto got = resolve_logo_candidate(p, base, c.value);
    if (!got) got = resolve_logo_candidate(p, p, c.value);
    EXPECT_EQ(got, c.want) << c.value;
  }
  // Web addresses and a link that leaves the plug-in are passed over for the next candidate.
  EXPECT_EQ(find_plugin_logo(p, base, Json::parse(R"({"interface":{"logo":"https://x"},"logo":"linked.png","icon":"../assets/icon.png"})")),
            p / "assets/icon.png");
  // With no logo in the manifest, fixed file names are searched, and assets/logo.png comes before
  // assets/icon.png.
  EXPECT_EQ(find_plugin_logo(p, p, Json::object()), p / "assets/logo.png");
  // Both accepted files are removed so that the linked logo.png is the only fixed name left to
  // find.
  fs::remove(p / "assets/logo.png");
  fs::remove(p / "assets/icon.png");
  fs::create_symlink(tmp_.path() / "outside.png", p / "logo.png");
  EXPECT_EQ(find_plugin_logo(p, p, Json::object()), std::nullopt) << "a fixed name linked outside is refused";
}

// A folder without a manifest still gives a record, named after the folder and with an empty
// keyword list.
TEST_F(PluginIndex, FolderWithoutManifestAndMerge) {
  write_file(plugin("a", "bare") / "assets/icon.png", "i");
  auto bare = read_plugin_folder_meta(plugin("a", "bare"));
  ASSERT_TRUE(bare);
  EXPECT_EQ(plugin_meta_json(*bare).dump(),
            SortedJson({{"name", "bare"}, {"keywords", SortedJson::array()},
                        {"logoPath", (plugin("a", "bare") / "assets/icon.png").string()},
                        {"rootPath", plugin("a", "bare").string()}})
                .dump());

  // Two caches hold "Dup": the first has a logo and a short text, the second a longer text and no logo.
  write_file(plugin("a", "dup") / "plugin.json", R"({"name":"Dup","description":"abc"})");
  write_file(plugin("a", "dup") / "logo.png", "l");
  const fs::path second = tmp_.path() / "second";
  write_file(second / "b/plugins/dup2/plugin.json", R"({"name":" dup ","description":"abcd"})");
  write_file(second / "b/plugins/zed/plugin.json", R"({"name":"Zed"})");
  // The root that does not exist is skipped without spoiling the others. The three records are
  // "bare", left from the first half of this test, the merged "dup" and "zed".
  auto index = scan_plugin_caches({tmp_.path() / "cache", second, tmp_.path() / "missing"});
  ASSERT_EQ(index.size(), 3u);
  EXPECT_EQ(index["dup"].description, "abcd");
  // The winning record replaces the other whole: "abcd" is longer than "abc", so the first
  // record's logo goes with it.
  EXPECT_EQ(index["dup"].logo_path, std::nullopt);
  std::vector<std::string> names;
  for (const auto& [k, m] : index) names.push_back(m.name);
  EXPECT_EQ(names, (std::vector<std::string>{"bare", "dup", "Zed"})) << "sorted by name, the later root's longer text kept";

  // The names differ only in case and so share the key "x". Neither has a description, which
  // leaves the logo to decide.
  MarketplacePluginMeta a{"X"}, b{"x"};
  std::map<std::string, MarketplacePluginMeta> idx;
  merge_plugin_meta(idx, a);
  b.logo_path = "/l";
  merge_plugin_meta(idx, b);
  EXPECT_EQ(idx["x"].name, "x") << "a logo replaces a record without one";
}

}  // namespace
}  // namespace morvet
