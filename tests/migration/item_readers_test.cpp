// The item readers: folder URIs, MCP server objects, editor settings, Codex values, rule front matter.
#include <gtest/gtest.h>

#include "migration/item_readers.hpp"

namespace morvet {
namespace {

// Feeds small pieces of other tools' files to the readers and compares the values or candidates
// that come back. Most tests are tables of input and expected result, where an empty result means
// the input is ignored without an error. The tests that need a file system fill a ScanContext with
// files and folders in memory, so they do not depend on what the machine has on disk.
std::vector<std::string> folders_of(const std::vector<std::string>& uris) {
  std::vector<std::string> out;
  for (const auto& u : uris) {
    Json v = u;
    push_folder_uri(out, &v);
  }
  return out;
}

TEST(MigrationReaders, FolderUris) {
  struct Case {
    std::string uri;
    std::vector<std::string> want;
  };
  // Percent escapes are decoded, and a drive path loses the slash before its letter, so /c%3A/work
  // gives c:/work. The incomplete escape %2 stays as text. The bare root gives one empty string,
  // which is not the same as no folder. Relative paths and other URI schemes add nothing.
  const std::vector<Case> cases = {
      {"file:///Users/me/My%20Project/", {"/Users/me/My Project"}},
      {"file:///c%3A/work", {"c:/work"}},
      {"file:///a%2", {"/a%2"}},
      {"file:///", {""}},
      {" C:\\work\\app ", {"C:/work/app"}},
      {"work/app", {}},
      {"vscode-remote://ssh/x", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(folders_of({c.uri}), c.want) << c.uri;
}

TEST(MigrationReaders, RecentFoldersOnceEach) {
  // Folder /w/a appears three times, once with a trailing slash, and is kept once. The order is
  // the last active window, the opened windows, then the backups; the number among the windows is
  // passed over, and a plain path works as well as a URI.
  const std::string storage = R"({"windowsState":{"lastActiveWindow":{"folder":"file:///w/a"},)"
                              R"("openedWindows":[{"folder":"file:///w/a"},3,{"folder":"/w/b"}]},)"
                              R"("backupWorkspaces":{"folders":[{"folderUri":"file:///w/a/"},{"folderUri":"file:///w/c"}]}})";
  EXPECT_EQ(read_recent_folders(storage), (std::vector<std::string>{"/w/a", "/w/b", "/w/c"}));
  EXPECT_TRUE(read_recent_folders(std::string("[1]")).empty());
  // Absent text, as for a storage file that does not exist, gives no folders.
  EXPECT_TRUE(read_recent_folders(std::nullopt).empty());
}

TEST(MigrationReaders, ProjectOfMissingFolder) {
  ScanContext ctx;
  ctx.files.emplace();
  // Only this folder exists in the context, so /w/gone counts as missing.
  ctx.dirs = std::set<std::string>{"/w/here"};
  const Candidate here = project_candidate(MigrationClient::Cursor, "/w/here", ctx);
  EXPECT_EQ(here.id, "cursor|project|/w/here");
  EXPECT_EQ(here.subtitle, "/w/here");
  EXPECT_TRUE(here.recommended);
  const Candidate gone = project_candidate(MigrationClient::Codex, "/w/gone", ctx);
  EXPECT_EQ(gone.title, "gone");
  EXPECT_EQ(gone.subtitle, "/w/gone \u00B7 folder not found");
  // A missing folder is still listed, but it is not preselected and its payload records that it
  // does not exist.
  EXPECT_FALSE(gone.recommended);
  EXPECT_EQ(std::get<ProjectPayload>(gone.payload), (ProjectPayload{"/w/gone", false}));
}

TEST(MigrationReaders, McpServersJson) {
  // A non-empty url wins over a command, so z becomes HTTP; an empty url falls back to the
  // command, as in b. The entries s, which is no object, and n, which has neither a url nor a
  // command, are dropped. That leaves three, ordered by name: b, e, z.
  const std::string text = R"({"mcpServers":{"z":{"url":"https://h/mcp","command":"ignored"},)"
                           R"("b":{"url":"","command":"node","args":[1,"-y",null,"x"],"env":{"B":"1","A":"2"}},)"
                           R"("s":"not an object","e":{"command":"run","env":{}},"n":{"url":""}}})";
  const auto cs = read_mcp_servers_json(MigrationClient::Cursor, text);
  ASSERT_EQ(cs.size(), 3u);
  EXPECT_EQ(cs[0].id, "cursor|mcp|b");
  // The number and the null are left out of the arguments, and env contributes only its key names,
  // sorted.
  EXPECT_EQ(cs[0].subtitle, "node -y x \u00B7 env: A, B");
  EXPECT_EQ(std::get<McpServerPayload>(cs[0].payload),
            (McpServerPayload{"b", McpStdio{"node", {"-y", "x"}}, {"A", "B"}}));
  // An empty env adds no suffix to the subtitle.
  EXPECT_EQ(cs[1].subtitle, "run");
  EXPECT_EQ(std::get<McpServerPayload>(cs[2].payload).transport, McpTransport(McpHttp{"https://h/mcp"}));
}

TEST(MigrationReaders, EditorSettings) {
  struct Case {
    std::string settings;
    std::vector<std::string> titles;
  };
  // Sizes 11.5 and 12 give sm, 16 and 20 give lg, and 12.5 and 14 give nothing. A size written as
  // a string is ignored, as is an empty theme name. Comments in the settings text are accepted,
  // and the theme comes before the font size.
  const std::vector<Case> cases = {
      {R"({"editor.fontSize":11.5})", {"Code font: sm (from editor.fontSize 11.5)"}},
      {R"({"editor.fontSize":12})", {"Code font: sm (from editor.fontSize 12)"}},
      {R"({"editor.fontSize":16})", {"Code font: lg (from editor.fontSize 16)"}},
      {R"({"editor.fontSize":14})", {}},
      {R"({"editor.fontSize":12.5})", {}},
      {R"({"editor.fontSize":"14"})", {}},
      {R"({"editor.fontSize":20,"workbench.colorTheme":"Default Light Modern"})",
       {"Appearance: light (from theme \u201CDefault Light Modern\u201D)", "Code font: lg (from editor.fontSize 20)"}},
      {R"({"workbench.colorTheme":"Solarized Dark"})", {"Appearance: dark (from theme \u201CSolarized Dark\u201D)"}},
      {R"({"workbench.colorTheme":""})", {}},
      {"{// comment\n\"editor.fontSize\":11}", {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> titles;
    for (const auto& cand : read_editor_settings(MigrationClient::Vscode, c.settings)) titles.push_back(cand.title);
    EXPECT_EQ(titles, c.titles) << c.settings;
  }
  const auto font = read_editor_settings(MigrationClient::Vscode, std::string(R"({"editor.fontSize":11.5})"));
  EXPECT_EQ(font[0].id, "vscode|setting|editor.fontSize");
  EXPECT_FALSE(font[0].recommended);
  EXPECT_EQ(std::get<SettingPayload>(font[0].payload),
            (SettingPayload{"codeFontScale", SettingString{"sm"}, "editor.fontSize"}));
}

// The fields are kind, string, number, boolean and list. Those that do not belong to the kind keep
// their defaults, because the comparison covers the whole value.
ConfigValue str(std::string s) { return ConfigValue{ConfigValue::Kind::String, std::move(s), 0, false, {}}; }
ConfigValue num(double n) { return ConfigValue{ConfigValue::Kind::Number, "", n, false, {}}; }
ConfigValue list(std::vector<ConfigValue> items) {
  return ConfigValue{ConfigValue::Kind::List, "", 0, false, std::move(items)};
}

TEST(MigrationReaders, CodexConfigValues) {
  struct Case {
    std::string text;
    std::optional<ConfigValue> want;
  };
  // A comma inside quotes does not split a list, and an unquoted word in a list is dropped while
  // its neighbours stay. Booleans must be lower case. In double quotes \" becomes a quote but \n
  // stays as two characters; single quotes keep the backslash too.
  const std::vector<Case> cases = {
      {R"(["x", 'y,z', 3])", list({str("x"), str("y,z"), num(3)})},
      {R"([a, "b"])", list({str("b")})},
      {"[ ]", list({})},
      {"tru", std::nullopt},
      {"True", std::nullopt},
      {" true ", ConfigValue{ConfigValue::Kind::Bool, "", 0, true, {}}},
      {R"("a\"b\n")", str(R"(a"b\n)")},
      {"'a\\\"b'", str("a\\\"b")},
      {"-2.5e1", num(-25)},
      {"+7", num(7)},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_config_value(c.text), c.want) << c.text;
}

TEST(MigrationReaders, RuleFrontMatter) {
  struct Case {
    std::string text;
    std::string body;
    std::vector<std::string> globs;
    bool always;
    std::optional<std::string> description;
  };
  // Globs are split at every comma even inside quotes, so ["a,b"] yields two pieces that each keep
  // one quote mark. Keys ignore case and so does the value TRUE, but "on" does not count as true.
  // An empty list entry is dropped. Without a closing line the whole text is the body.
  const std::vector<Case> cases = {
      {"---\nglobs: *.ts, *.tsx\n---\nBody\n", "Body\n", {"*.ts", "*.tsx"}, false, std::nullopt},
      {"---\nglobs: [\"a,b\"]\n---\nB", "B", {"\"a", "b\""}, false, std::nullopt},
      {"---\nglobs:\n- src/**\n-\nDescription: 'React'\n---\nB", "B", {"src/**"}, false, "React"},
      {"---\r\nalwaysApply: TRUE\r\n---\r\nB\r\n", "B\r\n", {}, true, std::nullopt},
      {"---\nalwaysapply: on\n---\nB", "B", {}, false, std::nullopt},
      {"---\nnever closed\n", "---\nnever closed\n", {}, false, std::nullopt},
      {"---", "---", {}, false, std::nullopt},
  };
  for (const auto& c : cases) {
    const RuleFrontMatter fm = read_rule_front_matter(c.text);
    EXPECT_EQ(fm.body, c.body) << c.text;
    EXPECT_EQ(fm.globs, c.globs) << c.text;
    EXPECT_EQ(fm.always_apply, c.always) << c.text;
    EXPECT_EQ(fm.description, c.description) << c.text;
  }
}

TEST(MigrationReaders, WorkspaceRulesFromMemory) {
  ScanContext ctx;
  // Five files give two candidates. The upper-case .MD extension is accepted, the .txt file is not
  // a rule, and files whose body is only white space are dropped.
  ctx.files = std::map<std::string, std::string>{
      {"/w/.cursor/rules/README.MD", "---\ndescription: Readme rule\n---\nText"},
      {"/w/.cursor/rules/empty.mdc", "---\n---\n  \n"},
      {"/w/.cursor/rules/notes.txt", "x"},
      {"/w/.cursorrules", " \n"},
      {"/w/CLAUDE.md", "Be brief."},
  };
  // A folder whose name ends in .md must not be taken for a rule file.
  ctx.dirs = std::set<std::string>{"/w/.cursor/rules/sub.md"};
  const auto cs = scan_workspace_rules(ctx, {"/w"});
  ASSERT_EQ(cs.size(), 2u);
  EXPECT_EQ(cs[0].title, "Readme rule");
  // The rule has neither globs nor alwaysApply, hence "on request"; CLAUDE.md below has no front
  // matter and always applies.
  EXPECT_EQ(cs[0].subtitle, "w \u00B7 README.MD \u00B7 on request");
  EXPECT_EQ(cs[1].id, "claude_code|rule|/w/CLAUDE.md");
  EXPECT_EQ(cs[1].subtitle, "w \u00B7 CLAUDE.md \u00B7 always applied");
}

}  // namespace
}  // namespace morvet
