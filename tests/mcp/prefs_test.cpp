// extensions.json and the `enabled` lines it mirrors into the agent's config.toml.
#include <sys/stat.h>

#include "mcp/fixture.hpp"
#include "mcp/prefs.hpp"
#include "support/file_rest_short.hpp"

namespace morvet {
namespace {

using namespace morvet::test;

class McpPrefs : public McpTest {
 protected:
  // Only builds the path. Tests that need the file or its directory create them.
  fs::path prefs_file() const { return home_.app_home() / "extensions.json"; }
};

TEST_F(McpPrefs, MissingOrInvalidFileEnablesEveryNonBlankName) {
  for (const char* text : {"", R"({"mcp":{"a":"false"}})", R"({"mcp":{"a":false},"mcp":{}})", R"({"mcp":null})"}) {
    // The empty text means no file at all. It has to come first, because the later rows leave a
    // file behind.
    if (*text) write_file(prefs_file(), text);
    const ExtensionsPrefs p = load_extensions_prefs();
    // A string in place of a boolean, a repeated key and a null map each make the whole file count
    // as empty; no part of it is kept.
    EXPECT_TRUE(p.mcp.empty() && p.skills.empty()) << text;
    EXPECT_TRUE(extension_enabled(p.mcp, "a"));
    // A name missing from the map is enabled, but a blank one never is, even when the map is
    // empty.
    EXPECT_FALSE(extension_enabled(p.skills, "  "));
  }
  write_file(prefs_file(), R"({"mcp":{"a":false}})");
  const ExtensionsPrefs p = load_extensions_prefs();
  // The lookup trims the name too, so " a " finds the stored "a".
  EXPECT_FALSE(extension_enabled(p.mcp, " a "));
  EXPECT_TRUE(extension_enabled(p.skills, "a"));
}

TEST_F(McpPrefs, SetStoresTheTrimmedNameAndSavesBothMaps) {
  write_file(prefs_file(), R"({"mcp":{"x":true},"skills":{"s":false}})");
  auto p = set_mcp_enabled("  a  ", false);
  ASSERT_TRUE(p) << p.error();
  // The new entry joins the "x" that was on disk: the file is read again before it is changed, not
  // replaced by the one flag.
  EXPECT_EQ(p->mcp, (std::map<std::string, bool>{{"a", false}, {"x", true}}));
  EXPECT_EQ(p->skills, (std::map<std::string, bool>{{"s", false}}));
  // Two-space indent, names in sorted order and no line break at the end.
  EXPECT_EQ(read_file(prefs_file()), "{\n  \"mcp\": {\n    \"a\": false,\n    \"x\": true\n  },\n  \"skills\": {\n    \"s\": false\n  }\n}");
  // The change was to "a" alone, yet the whole map is mirrored, so "x" gets its table too, in a
  // config that did not exist before.
  EXPECT_EQ(read_file(agent_config()), "[mcp_servers.a]\nenabled = false\n[mcp_servers.x]\nenabled = true\n");
  ASSERT_TRUE(save_extensions_prefs({}));
  EXPECT_EQ(read_file(prefs_file()), "{\n  \"mcp\": {},\n  \"skills\": {}\n}");
}

// The app's document, written whole: a link to a file the user keeps elsewhere is never written through
// (the file is left byte for byte, the save refused); the app's own, bytes that are not UTF-8 too, is
// written anew.
TEST_F(McpPrefs, ALinkedFileIsLeftAsItIsAndTheAppsOwnIsWrittenWhole) {
  const fs::path users = home_.home() / "dotfiles" / "extensions.json";
  const std::string text = "{\"mcp\": {\"a\": true}, \"theirs\": 1}\n";
  write_file(users, text);
  // create_symlink does not make missing parent directories, so they have to exist first.
  fs::create_directories(prefs_file().parent_path());
  fs::create_symlink(users, prefs_file());
  wait_for_file_rest();
  auto linked = set_mcp_enabled("b", false);
  ASSERT_FALSE(linked);
  EXPECT_NE(linked.error().find("extensions.json left as it is: it leads to " + users.string()), std::string::npos)
      << linked.error();
  EXPECT_EQ(read_file(users), text);
  // The refusal must also leave the link in place, not swap it for a regular file.
  EXPECT_TRUE(fs::is_symlink(prefs_file()));
  // Removes the link itself and not the file it leads to, so the next write makes a file of the
  // app's own.
  fs::remove(prefs_file());
  write_file(prefs_file(), "{\"mcp\": {}}\xff");
  wait_for_file_rest();
  auto own = set_mcp_enabled("b", false);
  ASSERT_TRUE(own) << own.error();
  // The 0xff byte makes the old content unreadable as JSON text, so the saved document holds just
  // the new flag.
  EXPECT_EQ(read_file(prefs_file()), "{\n  \"mcp\": {\n    \"b\": false\n  },\n  \"skills\": {}\n}");
}

TEST(McpEnabledLine, Placement) {
  struct Case {
    const char* what;
    const char* text;
    bool enabled;
    const char* want;
  };
  // An existing line is rewritten in place. Without one, the line goes right before the next table
  // header, after any blank lines, or right after the server's own header when no table follows. A
  // missing table is added at the end of the text.
  const std::vector<Case> cases = {
      {"indented line without blanks", "[mcp_servers.s]\n  enabled=true\n", false, "[mcp_servers.s]\nenabled = false\n"},
      {"blank line then the next table", "[mcp_servers.s]\ncommand = \"c\"\n\n[x]\n", true,
       "[mcp_servers.s]\ncommand = \"c\"\n\nenabled = true\n[x]\n"},
      {"last table: right after its header", "a = 1\n[mcp_servers.s]\ncommand = \"c\"\n", true,
       "a = 1\n[mcp_servers.s]\nenabled = true\ncommand = \"c\"\n"},
      {"a sub-table ends the table", "[mcp_servers.s]\ncommand = \"c\"\n[mcp_servers.s.env]\nK = \"v\"\n", true,
       "[mcp_servers.s]\ncommand = \"c\"\nenabled = true\n[mcp_servers.s.env]\nK = \"v\"\n"},
      {"no table, no final line break", "k = 1", true, "k = 1\n[mcp_servers.s]\nenabled = true\n"},
      {"empty text", "", false, "[mcp_servers.s]\nenabled = false\n"},
      {"right line, final line break added", "[mcp_servers.s]\nenabled = true", true, "[mcp_servers.s]\nenabled = true\n"},
      {"blanks inside the brackets name the same table", "[ mcp_servers.s ]\ncommand = \"c\"\n", false,
       "[ mcp_servers.s ]\nenabled = false\ncommand = \"c\"\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(set_mcp_enabled_line(c.text, "s", c.enabled), c.want) << c.what;
}

TEST_F(McpPrefs, SyncWritesOnlyChangesSkipsBadNamesAndClearsTheCache) {
  write_file(agent_config(), "[mcp_servers.s]\nenabled = true\ncommand = \"c\"\n");
  // The inode is taken before the sync: writing a new file and renaming it over the old one would
  // change it.
  struct stat before {};
  ASSERT_EQ(::stat(agent_config().c_str(), &before), 0);
  // The cache is seen through the CLI: a cleared cache runs it again.
  use_cli({{"mcp list --json", {{"stdout", Json::array({Json{{"name", "cli"}, {"command", "c"}}})}}}});
  (void)list_mcp_servers();
  LogCapture logs;
  // The second name would close its header and open another table if it were written. It is
  // skipped and logged, and the call as a whole still succeeds.
  ASSERT_TRUE(sync_mcp_enabled_to_config("independent", {{"s", true}, {"bad]\n[x", false}}));
  struct stat after {};
  ASSERT_EQ(::stat(agent_config().c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);  // not replaced: nothing changed
  EXPECT_EQ(read_file(agent_config()), "[mcp_servers.s]\nenabled = true\ncommand = \"c\"\n");
  EXPECT_TRUE(logs.contains("extensions: mcp enabled flag not synced for an invalid name"));
  EXPECT_FALSE(logs.contains("synced mcp enabled flags"));
  (void)list_mcp_servers();
  // The first listing ran the CLI and filled the cache. A second run shows that the sync cleared
  // the cache although it wrote nothing; with the cache kept, the count would be 1.
  EXPECT_EQ(cli_runs("mcp").size(), 2u);
}

TEST_F(McpPrefs, SharedModeWritesTheCliHomesConfig) {
  // The setting is stored as well as passed to the call below, so both agree on the shared mode.
  ASSERT_TRUE(update_settings([](AppSettings& s) {
    s.sessionDataMode = "shared";
    return Status{};
  }));
  ASSERT_TRUE(sync_mcp_enabled_to_config("shared", {{"s", false}}));
  EXPECT_EQ(read_file(home_.home() / ".morvet" / "config.toml"), "[mcp_servers.s]\nenabled = false\n");
  // The agent's own config must not be created as a side effect.
  EXPECT_FALSE(fs::exists(agent_config()));
}

}  // namespace
}  // namespace morvet
