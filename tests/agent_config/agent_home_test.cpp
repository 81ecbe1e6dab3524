// The agent home's config.toml: path functions, the line editors byte for byte, and the synced settings.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

#include "agent_config/agent_home_config.hpp"
#include "agent_config/auto_wake.hpp"
#include "agent_config/home_switches.hpp"
#include "agent_config/memory.hpp"
#include "agent_config/prefs.hpp"
#include "agent_config/subagent_wt_snap.hpp"
#include "agent_config/subagents.hpp"
#include "agent_config/todo_gate.hpp"
#include "agent_config/toml_value.hpp"
#include "agent_config/two_pass_compaction.hpp"
#include "agent_config/workflows.hpp"
#include "support/file_rest_short.hpp"
#include "support/temp_home.hpp"

namespace morvet {
namespace {

using test::HomeTest;
using test::LogCapture;
using test::read_file;
using test::write_file;
using namespace std::chrono_literals;

// Exercises the code that puts the app's keys into the agent home's config.toml, from the pure
// text editors up to the syncs that read, edit and replace the file. Editor tests compare strings;
// AgentSync tests compare the file, the log and the returned status in a temporary home. The syncs
// weigh the file's age as well as its text: empty or broken text just written may be another
// writer's pause, so tests call wait_for_file_rest where the file must count as settled. Shared
// mode, trimmed and in any ASCII case, must never lead to a write.
TEST_F(HomeTest, ConfigPathsAndTheSharedGuard) {
  const fs::path priv = home_.app_home() / "agent-home" / "config.toml";
  EXPECT_EQ(agent_home_config_path(), priv);
  EXPECT_EQ(agent_config_toml_path(" Shared"), home_.home() / ".morvet" / "config.toml");
  EXPECT_EQ(agent_config_toml_path("shared"), home_.home() / ".morvet" / "config.toml");
  for (const char* mode : {" Shared", "SHARED", "shared\t"}) {
    auto r = resolve_agent_home_config_for_write(mode);
    ASSERT_FALSE(r.has_value()) << mode;
    EXPECT_EQ(r.error(), "shared session mode: agent-home config.toml writes refused (never rewrite ~/.morvet)");
  }
  EXPECT_EQ(resolve_agent_home_config_for_write("independent").value(), priv);
}

// Both texts are whole files, so a missing final LF or a leftover CR shows up as a difference.
struct EditCase {
  const char* name;
  const char* text;
  const char* want;
};

TEST(TomlTopLevelEditor, Cases) {
  // A new root key has to go above the first header, because below it the key would belong to that
  // table. With no header it goes at the end, after trailing blank lines are dropped. An existing
  // key is replaced as a whole line, or as several when its value spans them, so its indentation
  // and comment go too.
  const EditCase cases[] = {
      {"empty", "", "workflows_enabled = true\n"},
      {"append to a line without LF", "a = 1", "a = 1\nworkflows_enabled = true\n"},
      {"blank lines dropped at the end", "a = 1\n\n\n", "a = 1\nworkflows_enabled = true\n"},
      {"only white space", "  \n\n", "workflows_enabled = true\n"},
      {"before the first header, after a blank line", "a = 1\n\n[ui]\nx = 1\n",
       "a = 1\n\nworkflows_enabled = true\n[ui]\nx = 1\n"},
      {"a key inside a table is not top level", "[features]\nworkflows_enabled = false\n",
       "workflows_enabled = true\n[features]\nworkflows_enabled = false\n"},
      {"replace without final LF", "workflows_enabled = false", "workflows_enabled = true"},
      {"replace with final LF", "workflows_enabled = false\n", "workflows_enabled = true\n"},
      {"a bare key line is the key line", "  workflows_enabled  \nb = 2\n", "workflows_enabled = true\nb = 2\n"},
      {"comment and indentation are lost", "  workflows_enabled=false # old\n", "workflows_enabled = true\n"},
      {"only the first line is replaced", "workflows_enabled = 1\nworkflows_enabled = 2\n",
       "workflows_enabled = true\nworkflows_enabled = 2\n"},
      {"CRLF becomes LF", "a = 1\r\n[t]\r\nb = 2\r\n", "a = 1\nworkflows_enabled = true\n[t]\nb = 2\n"},
      {"a header with a comment is the first header", "a = 1\n[t] # c\n", "a = 1\nworkflows_enabled = true\n[t] # c\n"},
      {"key compared exactly", "Workflows_enabled = 1\n", "Workflows_enabled = 1\nworkflows_enabled = true\n"},
      {"a value over lines goes with its key line", "workflows_enabled = [\n  1,\n]\n[t]\n",
       "workflows_enabled = true\n[t]\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(upsert_toml_top_level_key(c.text, "workflows_enabled", "true"), c.want) << c.name;
  }
}

TEST(TomlSectionEditor, Cases) {
  // When another header follows, the key goes right before it, at the end of the table; in the
  // last table it goes directly below the table's own header. A dotted header such as
  // [memory.embedding] does not count as [memory]. The "[x]" within the triple-quoted value is
  // text, not a header, and disappears with the value it belongs to.
  const EditCase cases[] = {
      {"empty", "", "[memory]\nenabled = true\n"},
      {"new table after trailing blank lines", "a = 1\n\n\n", "a = 1\n[memory]\nenabled = true\n"},
      {"before the next table", "[memory]\nx = 1\n\n[other]\ny = 2\n",
       "[memory]\nx = 1\n\nenabled = true\n[other]\ny = 2\n"},
      {"directly after the header of the last table", "[memory]\nx = 1\n", "[memory]\nenabled = true\nx = 1\n"},
      {"a dotted table is another table", "[memory.embedding]\nenabled = false\n",
       "[memory.embedding]\nenabled = false\n[memory]\nenabled = true\n"},
      {"replace, keeping the missing final LF", "[memory]\nenabled = false", "[memory]\nenabled = true"},
      {"replace with final LF", "[memory]\n  enabled = false # c\n[x]\n", "[memory]\nenabled = true\n[x]\n"},
      {"a commented key is not the key", "[memory]\n# enabled = false\n",
       "[memory]\nenabled = true\n# enabled = false\n"},
      {"a header with a comment is the table's", "[memory] # c\nenabled = false\n", "[memory] # c\nenabled = true\n"},
      {"CRLF", "[memory]\r\nx = 1\r\n[y]\r\n", "[memory]\nx = 1\nenabled = true\n[y]\n"},
      {"a value over lines goes with its key line", "[memory]\nenabled = \"\"\"\nno\n[x]\n\"\"\"\nk = 1\n",
       "[memory]\nenabled = true\nk = 1\n"},
      {"a table between the headers of an array of tables", "[[a]]\nn = 1\n[memory]\nenabled = false\n[[a]]\nn = 2\n",
       "[[a]]\nn = 1\n[memory]\nenabled = true\n[[a]]\nn = 2\n"},
  };
  for (const auto& c : cases) {
    // The last argument is false, so the value is written as a bare TOML literal; with true it is
    // quoted and escaped.
    EXPECT_EQ(upsert_toml_section_key(c.text, "memory", "enabled", "true", false), c.want) << c.name;
  }
}

TEST(TomlEditors, QuotedValuesAreTomlBasicStrings) {
  EXPECT_EQ(upsert_toml_section_key("", "s", "k", "a\"b\\c", true), "[s]\nk = \"a\\\"b\\\\c\"\n");
  EXPECT_EQ(upsert_toml_section_key("", "s", "k", "plain ü", true), "[s]\nk = \"plain ü\"\n");
  // A line break or other control character can neither end the line nor open a table.
  const std::string injected = upsert_toml_section_key("", "s", "k", "x\"\n[evil]\nk = 1\r\x01", true);
  // The quote, both line breaks and the 0x01 byte are all escaped, so "[evil]" stays inside the
  // string and the whole value occupies one line.
  EXPECT_EQ(injected, "[s]\nk = \"x\\\"\\n[evil]\\nk = 1\\r\\u0001\"\n");
  // A bare value holding a line break would spill into lines of its own, so it is written as a
  // quoted string even though no quoting was asked for. The root editor, which has no quote
  // argument, does the same.
  EXPECT_EQ(upsert_toml_section_key("", "s", "k", "1\n[evil]", false), "[s]\nk = \"1\\n[evil]\"\n");
  EXPECT_EQ(upsert_toml_top_level_key("", "k", "true\n[evil]"), "k = \"true\\n[evil]\"\n");
  EXPECT_EQ(upsert_toml_ui_key("", "permission_mode", "a\"\n", true), "[ui]\npermission_mode = \"a\\\"\\n\"\n");
}

TEST(TomlUiEditor, Cases) {
  // Placement follows the rules of the section editor, with one difference: this editor always
  // ends the text with a LF, also when it replaces a key in a last line that had none.
  const EditCase cases[] = {
      {"blank", "  ", "[ui]\nyolo = true\n"},
      {"append a table", "a = 1\n", "a = 1\n[ui]\nyolo = true\n"},
      {"replace gets a final LF", "[ui]\nyolo = false", "[ui]\nyolo = true\n"},
      {"before the next header", "[ui]\nx = 1\n[b]\n", "[ui]\nx = 1\nyolo = true\n[b]\n"},
      {"after the header of the last table", "[a]\n[ui]\nx = 1", "[a]\n[ui]\nyolo = true\nx = 1\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(upsert_toml_ui_key(c.text, "yolo", "true", false), c.want) << c.name;
}

// The document with its tables' keys in byte order, as a parse gives them.
Json in_key_order(const Json& doc) {
  // Scalars and arrays come back unchanged, so tables inside an array are not sorted. Only nested
  // objects are walked.
  if (!doc.is_object()) return doc;
  std::vector<std::string> keys;
  for (const auto& [k, v] : doc.items()) keys.push_back(k);
  std::sort(keys.begin(), keys.end());
  Json out = Json::object();
  for (const auto& k : keys) out[k] = in_key_order(doc[k]);
  return out;
}

// The document with `value` set at a dotted path, tables made on the way.
void put_at(Json& doc, const std::vector<std::string>& path, const Json& value) {
  // Needs a path of at least one part, since the last part is the key. For {"compat", "claude",
  // "mcps"} the loop steps into compat and then claude, making either if it is missing, and the
  // value is set on claude. Tables that exist are entered, not replaced, so their other keys
  // survive.
  Json* at = &doc;
  for (size_t i = 0; i + 1 < path.size(); ++i) {
    if (!at->contains(path[i])) (*at)[path[i]] = Json::object();
    at = &(*at)[path[i]];
  }
  (*at)[path.back()] = value;
}

// Every way TOML writes a table or a key is found as what it is: each edit's output reads, for toml++,
// as its input with only the app's key set (value for value), or the edit is held back with the text as
// it was.
TEST(TomlEditors, EveryWayTomlWritesATableOrAKeyIsFoundAsWhatItIs) {
  // An empty table name in the write means the root of the file. The fourth member, the quote
  // flag, is given only where the value is to become a TOML string.
  const struct {
    const char* name;
    const char* text;
    ConfigKeyWrite write;
    const char* want;  // nullptr: held back
  } cases[] = {
      {"a header, a space and a comment",
       "[ui] # the ui\ntheme = \"dark\"\n[memory]\nnote = \"c\"\n",
       {"ui", "yolo", "true"},
       "[ui] # the ui\ntheme = \"dark\"\nyolo = true\n[memory]\nnote = \"c\"\n"},
      {"a header and a comment with no space",
       "[ui]# the ui\ntheme = \"dark\"\n",
       {"ui", "yolo", "true"},
       "[ui]# the ui\nyolo = true\ntheme = \"dark\"\n"},
      {"a header, a tab and a comment",
       "[ui]\t# the ui\ntheme = \"dark\"\n[b]\n",
       {"ui", "yolo", "true"},
       "[ui]\t# the ui\ntheme = \"dark\"\nyolo = true\n[b]\n"},
      {"a header with a comment and CRLF",
       "[ui] # the ui\r\ntheme = \"dark\"\r\n[b]\r\n",
       {"ui", "yolo", "true"},
       "[ui] # the ui\ntheme = \"dark\"\nyolo = true\n[b]\n"},
      {"root keys above a header with a comment",
       "# top\n[ui] # the ui\ntheme = \"dark\" # trailing\n",
       {"", "todo_gate_enabled", "true"},
       "# top\ntodo_gate_enabled = true\n[ui] # the ui\ntheme = \"dark\" # trailing\n"},
      {"a quoted header",
       "[\"memory\"]\nnote = \"q\"\n[ui]\n",
       {"memory", "enabled", "true"},
       "[\"memory\"]\nnote = \"q\"\nenabled = true\n[ui]\n"},
      {"a literal header",
       "['memory']\nnote = \"q\"\n",
       {"memory", "enabled", "true"},
       "['memory']\nenabled = true\nnote = \"q\"\n"},
      {"a quoted key",
       "[ui]\n\"permission_mode\" = \"plan\"\n",
       {"ui", "permission_mode", "auto", true},
       "[ui]\npermission_mode = \"auto\"\n"},
      {"a literal key at the root",
       "'todo_gate_enabled' = false # mine\n[ui]\n",
       {"", "todo_gate_enabled", "true"},
       "todo_gate_enabled = true\n[ui]\n"},
      {"spaces inside the brackets",
       "[ compat . claude ]\nmcps = true\n[x]\n",
       {"compat.claude", "mcps", "false"},
       "[ compat . claude ]\nmcps = false\n[x]\n"},
      {"a quoted part among dotted ones",
       "[compat.\"claude\"]\nk = 1\n",
       {"compat.claude", "mcps", "false"},
       "[compat.\"claude\"]\nmcps = false\nk = 1\n"},
      {"a table made by dotted keys",
       "ui.theme = \"dark\"\nui.font = 12\n[memory]\n",
       {"ui", "yolo", "true"},
       "ui.theme = \"dark\"\nui.font = 12\nui.yolo = true\n[memory]\n"},
      {"a dotted key set in place, its comment kept",
       "ui.yolo = false # mine\n[memory]\n",
       {"ui", "yolo", "true"},
       "ui.yolo = true # mine\n[memory]\n"},
      {"a table made by dotted keys under a header",
       "[compat]\nclaude . k = 1\n[x]\n",
       {"compat.claude", "mcps", "false"},
       "[compat]\nclaude . k = 1\nclaude . mcps = false\n[x]\n"},
      {"a sub-table before its table",
       "[memory.embedding]\nmodel = \"e\"\n[memory] # c\nnote = 1\n",
       {"memory", "enabled", "true"},
       "[memory.embedding]\nmodel = \"e\"\n[memory] # c\nenabled = true\nnote = 1\n"},
      {"a sub-table with no table of its own",
       "[memory.embedding]\nmodel = \"e\"\n",
       {"memory", "enabled", "true"},
       "[memory.embedding]\nmodel = \"e\"\n[memory]\nenabled = true\n"},
      {"a header's text inside a string",
       "s = \"\"\"\n[ui]\n\"\"\"\n[ui] # c\n",
       {"ui", "yolo", "true"},
       "s = \"\"\"\n[ui]\n\"\"\"\n[ui] # c\nyolo = true\n"},
      {"an array of tables beside the table",
       "[[ui.list]]\nn = 1\n[ui]\nx = 1\n[[ui.list]]\nn = 2\n",
       {"ui", "yolo", "true"},
       "[[ui.list]]\nn = 1\n[ui]\nx = 1\nyolo = true\n[[ui.list]]\nn = 2\n"},
      {"an inline table", "ui = { theme = \"dark\" }\n", {"ui", "yolo", "true"}, nullptr},
      {"a table inside an inline table",
       "compat = { claude = { k = 1 } }\n",
       {"compat.claude", "mcps", "false"},
       nullptr},
      {"an array of tables", "[[ui]]\nx = 1\n", {"ui", "yolo", "true"}, nullptr},
      {"a value where the table would be", "ui = 1\n", {"ui", "yolo", "true"}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ConfigEdit edit = upsert_toml_keys(TomlDocument(c.text), {c.write});
    // A held-back edit returns its input text, so a caller that writes edit.text regardless still
    // changes nothing.
    if (!c.want) {
      EXPECT_TRUE(edit.held_back);
      EXPECT_EQ(edit.text, c.text);
      continue;
    }
    EXPECT_FALSE(edit.held_back) << edit.held_back.value_or("");
    EXPECT_EQ(edit.text, c.want);
    // Matching the expected bytes does not prove that the result is valid TOML or that the other
    // values survived, so both texts are parsed and compared as documents too.
    auto in = parse_toml_document(c.text);
    auto out = parse_toml_document(edit.text);
    ASSERT_TRUE(in) << in.error();
    // Reported without leaving the test, so the remaining rows still run.
    if (!out) {
      ADD_FAILURE() << "no TOML: " << out.error();
      continue;
    }
    // The tables of these rows are bare names, dotted.
    std::vector<std::string> path;
    // "compat.claude" is split into compat and claude; min() turns the npos after the last dot
    // into the end of the string. An empty table name skips the loop, which leaves the key alone
    // as a root path.
    for (size_t at = 0; at < c.write.table.size();) {
      const size_t dot = std::min(c.write.table.find('.', at), c.write.table.size());
      path.push_back(c.write.table.substr(at, dot - at));
      at = dot + 1;
    }
    path.push_back(c.write.key);
    // The value is parsed in the form the editor writes it, so "auto" with the quote flag is
    // compared as a string and a bare true as a boolean.
    put_at(*in, path, *parse_toml_value(c.write.quote ? toml_basic_string(c.write.value) : c.write.value));
    // put_at may add its key after the others, while a parse yields byte order, so only the input
    // side needs sorting.
    EXPECT_EQ(*out, in_key_order(*in));
  }
  // A table appended under a value that ends the text over lines (its last line trimmed) leaves that line
  // the value's: the next key finds the key it belongs to.
  const ConfigEdit two = upsert_toml_keys(TomlDocument("[compat.claude]\nmcps = [\n  1,\n]  \n"),
                                          {{"ui", "yolo", "true"}, {"compat.claude", "mcps", "false"}});
  EXPECT_EQ(two.text, "[compat.claude]\nmcps = false\n[ui]\nyolo = true\n");
}

// Names the two files the syncs write: config.toml, and the settings.json that receives the
// permission mode in its own wording.
class AgentSync : public HomeTest {
 protected:
  fs::path config() const { return home_.app_home() / "agent-home" / "config.toml"; }
  fs::path claude() const { return home_.app_home() / "agent-home" / ".claude" / "settings.json"; }
};

// In a large file the keys found in place are remembered by the file's text: each sync must still write
// what is missing now, after an edit of the same size and for another value, and leave the file alone
// where the keys stand.
TEST_F(AgentSync, KeysOfALargeFileAreWrittenWhereverItsTextLacksThem) {
  // Adds small tables until the text reaches 200 KiB, so that the file counts as large.
  std::string filler;
  for (int i = 0; filler.size() < 200 * 1024; ++i)
    filler += "[projects.\"/src/p-" + std::to_string(i) + "\"]\ntrust_level = \"trusted\"\n";
  write_file(config(), filler);
  test::wait_for_file_rest();
  const std::vector<ConfigKeyWrite> a = {{"compat.x", "k", "a", true}};
  const std::vector<ConfigKeyWrite> b = {{"compat.x", "k", "b", true}};
  // Swaps seven characters for seven others, so a comparison by size alone would miss the change.
  // It needs the text an earlier step wrote; without it, find gives npos and replace throws.
  auto edit_to_same_size = [&] {
    std::string text = read_file(config());
    text.replace(text.find("k = \"a\""), 7, "k = \"z\"");
    write_file(config(), text);
    test::wait_for_file_rest();
  };
  // A sync that writes renames a new file over the old one, so a changed inode number means a
  // write and the same number means the file was left alone.
  auto inode = [&] {
    struct stat st {};
    EXPECT_EQ(::stat(config().c_str(), &st), 0);
    return st.st_ino;
  };
  // The steps build on each other and must run in this order: the first puts the key in, the next
  // two find it there, the fourth damages it behind the sync's back, and the last asks for another
  // value.
  const struct {
    const char* what;
    std::function<void()> before;
    const std::vector<ConfigKeyWrite>& keys;
    const char* want;
    bool written;
  } steps[] = {
      {"missing", [] {}, a, "k = \"a\"", true},
      {"in place", [] {}, a, "k = \"a\"", false},
      {"in place again", [] {}, a, "k = \"a\"", false},
      {"edited to the same size", edit_to_same_size, a, "k = \"a\"", true},
      {"another value", [] {}, b, "k = \"b\"", true},
  };
  for (const auto& st : steps) {
    st.before();
    // Taken after before() has run, because that step's own write could change the inode as well.
    const auto was = inode();
    ASSERT_TRUE(sync_agent_config_keys("independent", st.keys).has_value()) << st.what;
    EXPECT_NE(read_file(config()).find(st.want), std::string::npos) << st.what;
    EXPECT_EQ(inode() != was, st.written) << st.what;
  }
}

TEST_F(AgentSync, SharedModeTouchesNothing) {
  for (const char* mode : {"shared"}) {
    // In shared mode a sync reports success and does nothing, unlike
    // resolve_agent_home_config_for_write, which returns an error. A caller therefore cannot tell
    // from the status whether a file was written.
    EXPECT_TRUE(sync_agent_workflows(mode, true).has_value());
    EXPECT_TRUE(sync_agent_subagent_wt_snap(mode, true).has_value());
    EXPECT_TRUE(sync_agent_auto_wake(mode, true).has_value());
    EXPECT_TRUE(sync_agent_two_pass_compaction(mode, true).has_value());
    EXPECT_TRUE(sync_agent_todo_gate(mode, true, 4).has_value());
    EXPECT_TRUE(sync_agent_subagents(mode, true).has_value());
    EXPECT_TRUE(sync_agent_memory(mode, true).has_value());
    EXPECT_TRUE(sync_agent_prefs(mode, "yolo").has_value());
  }
  EXPECT_FALSE(fs::exists(config()));
  EXPECT_FALSE(fs::exists(claude()));
  // The shared folder in the user's home must not even be created.
  EXPECT_FALSE(fs::exists(home_.home() / ".morvet"));
  // Every sync takes the mode as shared the same way: trimmed, any ASCII case.
  EXPECT_TRUE(sync_agent_workflows(" Shared", true).has_value());
  EXPECT_TRUE(sync_agent_memory(" Shared", false).has_value());
  EXPECT_TRUE(sync_agent_prefs("SHARED ", "yolo").has_value());
  EXPECT_FALSE(fs::exists(config()));
  EXPECT_FALSE(fs::exists(claude()));
}

// A connect's syncs on a file whose headers carry comments or quoted names leave a file TOML reads, the
// user's values as they were; a file the edit cannot keep so (an inline table to add to, a table where
// a key goes) is left as it is, with one log line saying why, and the sync reports it.
TEST_F(AgentSync, TheUsersFileReadsAsItDidWithTheAppsKeysOrIsLeftAsItIs) {
  const struct {
    const char* text;
    const char* held;  // nullptr: written
  } cases[] = {
      {"# top\n[ui] # the ui\ntheme = \"dark\" # trailing\n[memory]\nnote = \"c\"\n", nullptr},
      {"[\"memory\"]\nnote = \"q\"\n[ui]\n\"permission_mode\" = \"plan\"\n", nullptr},
      {"ui = { theme = \"dark\" }\n", "ui is an inline table"},
      {"[todo_gate_enabled]\nx = 1\n", "no TOML"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    write_file(config(), c.text);
    test::wait_for_file_rest();
    // A fresh capture for each row, so the count of messages below covers this row's two syncs
    // only.
    LogCapture logs;
    const auto gate = sync_agent_todo_gate("independent", true, 4);
    const auto prefs = sync_agent_prefs("independent", "yolo");
    const std::string now = read_file(config());
    if (c.held) {
      const auto& failed = c.held == std::string("no TOML") ? gate : prefs;
      ASSERT_FALSE(failed.has_value());
      EXPECT_NE(failed.error().find(c.held), std::string::npos) << failed.error();
      const auto messages = logs.messages();
      // Exactly one line, so the reason is neither lost nor repeated.
      EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                              [&](const std::string& m) { return m.find(c.held) != std::string::npos; }),
                1);
      // The other sync may still succeed and add its keys, so the file only has to begin with the
      // user's text, not equal it.
      EXPECT_EQ(now.find(c.text), 0u) << now;
      continue;
    }
    ASSERT_TRUE(gate.has_value()) << gate.error();
    ASSERT_TRUE(prefs.has_value()) << prefs.error();
    auto before = parse_toml_document(c.text);
    auto after = parse_toml_document(now);
    ASSERT_TRUE(after) << after.error() << "\n" << now;
    // In the rows that reach this point everything at the root is a table, so two loops visit each
    // of the user's values. permission_mode is skipped because the prefs sync sets it itself.
    for (const auto& [table, v] : before->items()) {
      for (const auto& [k, value] : v.items()) {
        if (k == "permission_mode") continue;
        EXPECT_EQ((*after)[table][k], value) << table << "." << k;
      }
    }
    EXPECT_EQ((*after)["todo_gate_enabled"], true);
    EXPECT_EQ((*after)["ui"]["yolo"], true);
    EXPECT_TRUE((*after)["ui"]["permission_mode"].is_string());
  }
}

TEST_F(AgentSync, TopLevelSwitchesAndLogLines) {
  LogCapture logs;
  ASSERT_TRUE(sync_agent_workflows("independent", true).has_value());
  EXPECT_EQ(read_file(config()), "workflows_enabled = true\n");
  EXPECT_TRUE(logs.contains("agent_workflows: synced workflows_enabled=true \u2192 " + config().string()));
  ASSERT_TRUE(sync_agent_subagent_wt_snap("independent", false).has_value());
  ASSERT_TRUE(sync_agent_auto_wake("independent", true).has_value());
  ASSERT_TRUE(sync_agent_two_pass_compaction("independent", false).has_value());
  ASSERT_TRUE(sync_agent_subagents("independent", true).has_value());
  ASSERT_TRUE(sync_agent_workflows("independent", false).has_value());
  // A key that exists is replaced where it stands: workflows_enabled was synced first and last and
  // is still the first line. New root keys follow in the order of the calls. The [subagents] table
  // comes last, since any root key below its header would become part of it.
  EXPECT_EQ(read_file(config()),
            "workflows_enabled = false\nsubagent_worktree_snapshot_enabled = false\nauto_wake_enabled = true\n"
            "two_pass_compaction_enabled = false\n[subagents]\nenabled = true\n");
  EXPECT_TRUE(logs.contains("agent_subagents: synced [subagents] enabled=true \u2192 " + config().string()));
}

TEST_F(AgentSync, TodoGateWritesBothKeysWithTheCappedNumber) {
  // A setting of 0 is written as 3. 7 and 20 pass unchanged, and anything above 20 is lowered to
  // it, from 21 up to the largest 32-bit value.
  struct Case {
    uint32_t setting;
    uint32_t written;
  } cases[] = {{0, 3}, {7, 7}, {20, 20}, {21, 20}, {4294967295u, 20}};
  for (const auto& c : cases) EXPECT_EQ(todo_gate_fires_to_write(c.setting), c.written) << c.setting;
  LogCapture logs;
  ASSERT_TRUE(sync_agent_todo_gate("independent", true, 0).has_value());
  EXPECT_EQ(read_file(config()), "todo_gate_enabled = true\ntodo_gate_max_fires_per_prompt = 3\n");
  EXPECT_TRUE(logs.contains("agent_todo_gate: synced todo_gate_enabled=true todo_gate_max_fires_per_prompt=3 \u2192 " +
                            config().string()));
}

TEST_F(AgentSync, PermissionPrefsMapping) {
  // One policy gives three spellings: the mode and the yolo flag for config.toml, and default_mode
  // for settings.json, where "always-approve" is called "bypassPermissions". Policies match in any
  // case. The review policies, "deny" and an unknown word all end as "default", so a typing error
  // never turns approval off.
  struct Case {
    const char* policy;
    const char* mode;
    const char* yolo;
    const char* default_mode;
  } cases[] = {
      {"yolo", "always-approve", "true", "bypassPermissions"},
      {"bypass_permissions", "always-approve", "true", "bypassPermissions"},
      {"ALWAYS-APPROVE", "always-approve", "true", "bypassPermissions"},
      {"auto-review", "default", "false", "default"},
      {"guardian", "default", "false", "default"},
      {"nonsense", "default", "false", "default"},
      {"accept_edits", "acceptEdits", "false", "acceptEdits"},
      {"dont_ask", "dontAsk", "false", "dontAsk"},
      {"auto", "auto", "false", "auto"},
      {"deny", "default", "false", "default"},
  };
  // Neither the other key nor the allow list appears in the expected text below, so the sync
  // writes this file anew instead of merging into it.
  write_file(claude(), R"({"other": 1, "permissions": {"allow": []}})");
  // The rows share one config.toml, and each sync replaces the keys of the row before, so the file
  // stays at three lines.
  for (const auto& c : cases) {
    // Captured per row, since rows with the same outcome log the same line and an earlier one
    // could satisfy the check.
    LogCapture logs;
    ASSERT_TRUE(sync_agent_prefs("independent", c.policy).has_value()) << c.policy;
    EXPECT_EQ(read_file(config()),
              fmt::format("[ui]\nyolo = {}\npermission_mode = \"{}\"\n", c.yolo, c.mode))
        << c.policy;
    EXPECT_EQ(read_file(claude()),
              fmt::format("{{\n  \"permissions\": {{\n    \"defaultMode\": \"{}\"\n  }}\n}}", c.default_mode))
        << c.policy;
    EXPECT_TRUE(logs.contains(fmt::format("agent_prefs: synced permission_mode={} yolo={} \u2192 {}", c.mode, c.yolo,
                                          config().string())));
  }
}

TEST_F(AgentSync, FirstPrefsSyncOnAMissingFile) {
  // Nothing exists yet, so the sync has to create the agent-home folder as well as the file.
  ASSERT_TRUE(sync_agent_prefs("independent", "yolo").has_value());
  EXPECT_EQ(read_file(config()), "[ui]\nyolo = true\npermission_mode = \"always-approve\"\n");
}

TEST_F(AgentSync, ConfigThatIsNotUtf8IsLeftUntouched) {
  // The bytes 0xFF and 0xFE occur nowhere in valid UTF-8.
  const std::string bytes = "a = \"\xff\xfe\"\n";
  write_file(config(), bytes);
  test::wait_for_file_rest();
  // The list is built before the loop starts, so all three syncs have run by the first check and
  // none of them may have touched the file.
  for (auto st : {sync_agent_workflows("independent", true), sync_agent_memory("independent", true),
                  sync_agent_prefs("independent", "ask")}) {
    ASSERT_FALSE(st.has_value());
    EXPECT_NE(st.error().find("not valid UTF-8"), std::string::npos) << st.error();
  }
  EXPECT_EQ(read_file(config()), bytes);
  // The prefs sync fails on config.toml before it reaches settings.json, so the two files cannot
  // end up with different modes.
  EXPECT_FALSE(fs::exists(claude()));
}

TEST_F(AgentSync, WriteFailuresCarryTheirPrefix) {
  fs::create_directories(home_.app_home());
  // Opening a folder as a file fails at the read, which gives the "read config: " prefix.
  fs::create_directories(config());  // a folder where the file should be
  auto a = sync_agent_workflows("independent", true);
  ASSERT_FALSE(a.has_value());
  EXPECT_EQ(a.error().rfind("read config: ", 0), 0u) << a.error();
  fs::remove_all(home_.app_home() / "agent-home");
  // A plain file now has the folder's name, so the failure moves to creating the folder. The
  // folder had to be removed first, or this write would fail.
  write_file(home_.app_home() / "agent-home", "not a folder");
  auto b = sync_agent_workflows("independent", true);
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(b.error().rfind("create agent-home: ", 0), 0u) << b.error();
  auto c = sync_agent_memory("independent", true);
  ASSERT_FALSE(c.has_value());
  // The memory sync words the same failure differently: its message does not mention agent-home.
  EXPECT_EQ(c.error().find("agent-home"), std::string::npos) << c.error();
}

TEST_F(AgentSync, ConcurrentSyncsOfOneFileLoseNoKey) {
  // Every sync reads the file, edits the text and replaces the file. If two overlapped without a
  // lock or a new attempt, the later rename would drop the key of the earlier one.
  std::vector<std::thread> threads;
  threads.emplace_back([] { ASSERT_TRUE(sync_agent_workflows("independent", true).has_value()); });
  threads.emplace_back([] { ASSERT_TRUE(sync_agent_auto_wake("independent", true).has_value()); });
  threads.emplace_back([] { ASSERT_TRUE(sync_agent_memory("independent", true).has_value()); });
  threads.emplace_back([] { ASSERT_TRUE(sync_agent_prefs("independent", "auto").has_value()); });
  threads.emplace_back([] { ASSERT_TRUE(sync_agent_todo_gate("independent", false, 5).has_value()); });
  for (auto& t : threads) t.join();
  const std::string text = read_file(config());
  // The memory sync is looked for by its header, because its key "enabled" is also part of other
  // key names.
  for (const char* key : {"workflows_enabled", "auto_wake_enabled", "[memory]", "permission_mode", "yolo",
                          "todo_gate_enabled", "todo_gate_max_fires_per_prompt"}) {
    EXPECT_NE(text.find(key), std::string::npos) << key << "\n" << text;
  }
}

TEST_F(AgentSync, LinkedConfigStaysALink) {
  const fs::path real = home_.home() / "dotfiles" / "config.toml";
  write_file(real, "a = 1\n");
  fs::create_directories(config().parent_path());
  fs::create_symlink(real, config());
  // A rename onto the link itself would leave a plain file there and the linked one unchanged, so
  // the write has to go to the link's target.
  ASSERT_TRUE(sync_agent_workflows("independent", true).has_value());
  EXPECT_TRUE(fs::is_symlink(config()));
  EXPECT_EQ(read_file(real), "a = 1\nworkflows_enabled = true\n");
}

// How another program saves the file: its editor's temporary renamed over it, or rewritten in place.
struct OtherWriter {
  const char* name;
  void (*save)(const fs::path& path, const std::string& text);
};
void save_by_rename(const fs::path& path, const std::string& text) {
  // The temporary lies beside the file, which keeps the rename inside one file system, where it
  // replaces the target in a single step.
  const fs::path tmp = path.string() + ".editor-swap";
  write_file(tmp, text);
  fs::rename(tmp, path);
}
void save_in_place(const fs::path& path, const std::string& text) { write_file(path, text); }
constexpr OtherWriter kOtherWriters[] = {{"by rename", save_by_rename}, {"in place", save_in_place}};

TEST_F(AgentSync, AnEditRedoesItselfOnWhatAnotherWriterSavedBeforeItsRename) {
  for (const auto& w : kOtherWriters) {
    SCOPED_TRACE(w.name);
    write_file(config(), "a = 1\n");
    int edits = 0;
    // The callback can run more than once and must work only from the text it is given. The first
    // run sees "a = 1" and saves behind its own back, so its result is thrown away; the second run
    // receives the saved text, and both lines end up in the file.
    auto st = edit_agent_config_file_if(config(), [&](const std::string& text) -> std::optional<std::string> {
      // The user saves while the edit is under way: after its read, before its rename.
      if (edits++ == 0) w.save(config(), "a = 1\nusers = \"saved\"\n");
      return text + "ours = true\n";
    });
    ASSERT_TRUE(st.has_value()) << st.error();
    EXPECT_EQ(edits, 2);
    EXPECT_EQ(read_file(config()), "a = 1\nusers = \"saved\"\nours = true\n");
  }
}

TEST_F(AgentSync, AnEditNoOtherWriterMeetsRunsOnce) {
  write_file(config(), "a = 1\n");
  int edits = 0;
  // The counterpart to the test before: with no other writer the callback must not be repeated.
  ASSERT_TRUE(edit_agent_config_file(config(), [&](const std::string& text) {
                ++edits;
                return text + "ours = true\n";
              }).has_value());
  EXPECT_EQ(edits, 1);
  EXPECT_EQ(read_file(config()), "a = 1\nours = true\n");
}

TEST_F(AgentSync, AnEditThatKeepsMeetingAnotherWriterIsGivenUpAndTheirBytesStay) {
  for (const auto& w : kOtherWriters) {
    SCOPED_TRACE(w.name);
    write_file(config(), "a = 1\n");
    test::wait_for_file_rest();
    LogCapture logs;
    int edits = 0;
    std::string last;
    auto st = edit_agent_config_file_if(config(), [&](const std::string& text) -> std::optional<std::string> {
      // The counter makes every save differ from the one before, so each attempt finds the file
      // changed again. `last` keeps the newest save for the comparison at the end.
      last = fmt::format("a = 1\nsave = {}\n", ++edits);
      w.save(config(), last);
      return text + "ours = true\n";
    });
    ASSERT_FALSE(st.has_value());
    EXPECT_NE(st.error().find("kept changing"), std::string::npos) << st.error();
    // The number of attempts is left open; it only has to try again at least once before giving
    // up.
    EXPECT_GE(edits, 2);
    EXPECT_EQ(read_file(config()), last);
    EXPECT_TRUE(logs.contains("given up"));
  }
}

// A file caught halfway through another writer's save (empty, or cut short so that it is no TOML)
// right after a read found it whole is read again; the writer's end is what the edit works on.
TEST_F(AgentSync, AFileCaughtHalfWrittenIsReadAgainBeforeTheEditWrites) {
  const std::string whole = "developer_instructions = \"\"\"\nlong text\n\"\"\"\nmodel = \"m\"\n";
  // The first 30 characters end one letter into the triple-quoted string, which therefore never
  // closes and cannot be parsed. The empty text does parse, so it has to be recognised in another
  // way.
  for (const std::string& half : {std::string(), whole.substr(0, 30)}) {
    SCOPED_TRACE(half.empty() ? "empty" : "cut short");
    write_file(config(), whole);
    // This sync reads the whole file first, so the short text that follows can be noticed as a
    // sudden change.
    ASSERT_TRUE(sync_agent_workflows("independent", true).has_value());
    const std::string before = read_file(config());
    write_file(config(), half);
    // Plays the other writer finishing its save about 30 ms later, while the sync below is
    // expected to be waiting for it.
    std::thread finisher([&] {
      std::this_thread::sleep_for(30ms);
      save_by_rename(config(), before);
    });
    auto st = sync_agent_auto_wake("independent", true);
    // Joined before any ASSERT can return, because destroying a thread that is still joinable ends
    // the program.
    finisher.join();
    ASSERT_TRUE(st.has_value()) << st.error();
    // The key is added to the finished text; adding it to the half would have lost the user's
    // lines.
    EXPECT_EQ(read_file(config()), before + "auto_wake_enabled = true\n");
  }
}

// A file its user left no TOML stays theirs to mend: caught just after the change the edit writes
// nothing (a writer may be in a pause); at rest it is edited keeping every line.
TEST_F(AgentSync, AFileThatStaysNoTomlIsLeftJustAfterItsChangeAndEditedAtRest) {
  write_file(config(), "a = 1\n");
  ASSERT_TRUE(sync_agent_workflows("independent", true).has_value());
  write_file(config(), "a = [1,\n");
  LogCapture logs;
  // The broken text was written a moment ago, so the sync must assume a save in progress and
  // report an error instead of editing.
  const auto held = sync_agent_auto_wake("independent", true);
  ASSERT_FALSE(held.has_value());
  EXPECT_NE(held.error().find("no TOML"), std::string::npos) << held.error();
  EXPECT_TRUE(logs.contains("held back"));
  EXPECT_EQ(read_file(config()), "a = [1,\n");
  // By this second call the same text counts as being at rest, so the edit goes ahead: the
  // unfinished array stays as it is and the key follows on its own line.
  ASSERT_TRUE(sync_agent_auto_wake("independent", true).has_value());
  EXPECT_EQ(read_file(config()), "a = [1,\nauto_wake_enabled = true\n");
}

// The spawn's switches in one edit: the text the syncs one after another gave, and nothing written
// when the file holds them all.
TEST_F(AgentSync, TheSpawnsSwitchesInOneEditAreTheSyncsInTurn) {
  AgentHomeSwitches on;
  on.permission_policy = "auto";
  on.subagents = true;
  on.memory = false;
  on.todo_gate = true;
  on.todo_gate_max_fires_per_prompt = 7;
  on.subagent_worktree_snapshot = true;
  on.auto_wake = false;
  on.two_pass_compaction = true;
  // Another sync's keys in the same edit (the route's pins), right after the permission keys.
  const std::vector<ConfigKeyWrite> pins = {{"compat.claude", "mcps", "false"}, {"compat.cursor", "mcps", "false"}};
  on.also = {SyncedKeys{pins, "morvet_gui_lib::providers", ""}};
  // The starting texts cover an empty file, keys already present with other values, CRLF with no
  // final line break, and an array over several lines above a commented header.
  const char* texts[] = {
      "",
      "model = \"m\"  # mine\n\n[ui]\nyolo = true\n[memory]\nenabled = true\n",
      "auto_wake_enabled = true\r\n[subagents]\r\nx = 1\r\n[mcp_servers.a]\r\ncommand = \"a\"",
      "arr = [\n  1,\n  2,\n]\n[ui] # note\npermission_mode = \"default\"\n",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    write_file(config(), text);
    test::wait_for_file_rest();  // an empty file just written would be a writer's pause
    // The order of these calls matters: a new key is placed according to what is already there, so
    // another order could give the same keys in a different text.
    ASSERT_TRUE(sync_agent_prefs("independent", "auto").has_value());
    ASSERT_TRUE(sync_agent_config_keys("independent", pins).has_value());
    ASSERT_TRUE(sync_agent_subagents("independent", true).has_value());
    ASSERT_TRUE(sync_agent_memory("independent", false).has_value());
    ASSERT_TRUE(sync_agent_todo_gate("independent", true, 7).has_value());
    ASSERT_TRUE(sync_agent_subagent_wt_snap("independent", true).has_value());
    ASSERT_TRUE(sync_agent_auto_wake("independent", false).has_value());
    ASSERT_TRUE(sync_agent_two_pass_compaction("independent", true).has_value());
    const std::string in_turn = read_file(config());
    // Back to the starting text, so the single edit works from the same input as the separate
    // syncs did.
    write_file(config(), text);
    test::wait_for_file_rest();
    // Created only now, so the lines logged by the separate syncs cannot satisfy the checks below.
    LogCapture logs;
    ASSERT_TRUE(sync_agent_home_switches("independent", on).has_value());
    EXPECT_EQ(read_file(config()), in_turn);
    // The CRLF text has four line breaks and loses one byte at each, hence the 4.
    EXPECT_GE(in_turn.size() + 4, std::string_view(text).size());  // only line breaks may go (CRLF to LF)
    EXPECT_TRUE(logs.contains("agent_todo_gate: synced todo_gate_enabled=true todo_gate_max_fires_per_prompt=7"));
    EXPECT_TRUE(logs.contains("agent_prefs: synced permission_mode=auto yolo=false"));
    EXPECT_EQ(read_file(claude()), "{\n  \"permissions\": {\n    \"defaultMode\": \"auto\"\n  }\n}");
    struct stat st_before {};
    ASSERT_EQ(::stat(config().c_str(), &st_before), 0);
    // The second call finds every key in place. A rewrite with equal bytes would pass a comparison
    // of the text, so the inode is compared instead.
    ASSERT_TRUE(sync_agent_home_switches("independent", on).has_value());
    struct stat st_after {};
    ASSERT_EQ(::stat(config().c_str(), &st_after), 0);
    EXPECT_EQ(st_after.st_ino, st_before.st_ino) << "a file holding every key was written again";
  }
}

}  // namespace
}  // namespace morvet
