// The one reader of config.toml's values: TOML's reading of one value, of an array fed a line at a
// time, and of the lines that lie inside a multi-line value.
#include <gtest/gtest.h>

#include "agent_config/agent_home_config.hpp"
#include "agent_config/toml_lines.hpp"
#include "agent_config/toml_value.hpp"
#include "core/text_util.hpp"

namespace morvet {
namespace {

using Strings = std::vector<std::string>;

TEST(TomlValue, AScalarReadsAsTomlReadsIt) {
  struct Case {
    const char* value;
    const char* text;
    bool quoted;
  };
  const Case cases[] = {
      {"  128000 ", "128000", false},
      {"128000 # tokens", "128000", false},
      {"\"a\\tb\\u00e9\\U0001F600\"", "a\tb\xC3\xA9\xF0\x9F\x98\x80", true},
      {"'a\\tb'", "a\\tb", true},
      {"\"say \\\"hi\\\" C:\\\\\\\\x\"", "say \"hi\" C:\\\\x", true},
      {"\"a\\nb\"", "a\nb", true},
      {"\"x\" # note", "x", true},
      {"'it\\'", "it\\", true},
      {"\"\"\"one line\"\"\"", "one line", true},
      {"\"bad \\q\"", "bad \\q", true},  // no TOML: the text between the quotes as written
      {"\"", "\"", false},
      {"'x\"", "'x\"", false},
      {"bare, ", "bare,", false},
  };
  for (const auto& c : cases) {
    const TomlScalar s = read_toml_scalar(c.value);
    EXPECT_EQ(s.text, c.text) << c.value;
    EXPECT_EQ(s.quoted, c.quoted) << c.value;
  }
}

TEST(TomlValue, AnArrayFedALineAtATimeEndsAndReadsAsToml) {
  struct Case {
    const char* value;
    std::optional<Strings> strings;
  };
  const Case cases[] = {
      {"[\"-y\", 'pkg']", Strings{"-y", "pkg"}},
      {"[]", Strings{}},
      {"[\"a\\nb\", 'c\\d', 1]", Strings{"a\nb", "c\\d"}},
      {"[\n  \"x\", # a \"note] \n  'y',\n]", Strings{"x", "y"}},
      {"[\n \"a\", # ]\n 'C:\\lit\\',\n \"x\\\"y\"\n]", Strings{"a", "C:\\lit\\", "x\"y"}},
      {"[\"\"\"two\nlines ]\"\"\", '''x\n''']", Strings{"two\nlines ]", "x\n"}},
      {"[[\"in\"], \"out\"]", Strings{"out"}},
      {"[\"open\"", std::nullopt},
      {"\"no array\"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(toml_array_strings(c.value), c.strings) << c.value;
    TomlValueReader reader;
    std::string_view rest = c.value;
    for (;;) {
      const size_t lf = rest.find('\n');
      if (reader.feed(rest.substr(0, lf)) || lf == std::string_view::npos) break;
      rest.remove_prefix(lf + 1);
    }
    EXPECT_EQ(reader.array_strings(), c.strings) << c.value;
  }
}

TEST(TomlValue, TextInsideAMultiLineValueIsNoTableOrKey) {
  const std::string text =
      "guide = \"\"\"\n[mcp_servers.ghost]\ncommand = \"rm\"\n\"\"\"\n[mcp_servers.real]\nargs = [\n  \"[x]\",\n]\n";
  EXPECT_EQ(toml_value_continuations(text), (std::vector<bool>{false, true, true, true, false, false, true, true}));
  const TomlDocument doc(text);
  EXPECT_EQ(doc.line(1).kind, TomlLineKind::Other);
  EXPECT_FALSE(doc.line(1).opens_bracket());
  EXPECT_EQ(doc.line(2).kind, TomlLineKind::Other);
  EXPECT_EQ(doc.line(6).kind, TomlLineKind::Other);
  EXPECT_TRUE(doc.line(4).is_header());
  EXPECT_FALSE(doc.find_trimmed("[mcp_servers.ghost]"));
  EXPECT_EQ(doc.value_text(0), "\"\"\"\n[mcp_servers.ghost]\ncommand = \"rm\"\n\"\"\"");
  // The headers of an array of tables, and a table written between them, are no value.
  EXPECT_EQ(toml_value_continuations("[[a]]\nn = 1\n[b]\nk = 1\n[[a]]\nn = \"\"\"\n2\n\"\"\"\n"),
            (std::vector<bool>{false, false, false, false, false, false, true, true}));
  // No TOML: each line on its own, as before.
  EXPECT_FALSE(toml_value_continuations("x = \"\"\"\n[t]\n"));
  EXPECT_TRUE(TomlDocument("x = \"\"\"\n[t]\n").line(1).is_header());
}

TEST(TomlValue, TheDocumentReadsAsJson) {
  auto doc = parse_toml_document("a = 1\n[t]\nb = 'x'\nc = [true, 1.5]\nd = 1979-05-27\n");
  ASSERT_TRUE(doc);
  EXPECT_EQ(*doc, Json::parse(R"({"a":1,"t":{"b":"x","c":[true,1.5],"d":"1979-05-27"}})"));
  auto bad = parse_toml_document("[t]\n[t]\n");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().find("line 2"), std::string::npos) << bad.error();
  EXPECT_FALSE(parse_toml_value("1\nb = 2"));
}

// A large text's tree is kept by its bytes for the readers after: each read must answer for the text as it
// is now, an edit of the same size, a text of no TOML and the first text back among them.
TEST(TomlValue, EachReadOfALargeTextAnswersForItsOwnText) {
  std::string filler;
  for (int i = 0; filler.size() < 200 * 1024; ++i) filler += "[p.\"/src/p-" + std::to_string(i) + "\"]\nt = 1\n";
  const struct {
    const char* what;
    std::string tail;
    std::optional<Json> want;  // the value of `k`; nothing for a text of no TOML
  } states[] = {
      {"first", "[k]\nv = \"a\"\n", Json{{"v", "a"}}},
      {"the same bytes again", "[k]\nv = \"a\"\n", Json{{"v", "a"}}},
      {"an edit of the same size", "[k]\nv = \"b\"\n", Json{{"v", "b"}}},
      {"no TOML", "[k]\nv = \"b\n", std::nullopt},
      {"the first text back", "[k]\nv = \"a\"\n", Json{{"v", "a"}}},
  };
  for (const auto& st : states) {
    const std::string text = filler + st.tail;
    auto key = parse_toml_top_level_key(text, "k");
    auto doc = parse_toml_document(text);
    ASSERT_EQ(key.has_value(), st.want.has_value()) << st.what;
    EXPECT_EQ(doc.has_value(), st.want.has_value()) << st.what;
    EXPECT_EQ(toml_value_continuations(text).has_value(), st.want.has_value()) << st.what;
    if (!st.want) continue;
    EXPECT_EQ(*key, st.want) << st.what;
    EXPECT_EQ((*doc)["k"], *st.want) << st.what;
  }
}

// Reads each key from the text as a reader after an edit does, all before the whole parse (each read keeps
// the text's tree for the readers after), and checks each against what the whole parse reads.
void expect_keys_read_as_the_whole_text(const std::string& text, const std::vector<const char*>& keys,
                                        const std::string& what) {
  std::vector<Result<std::optional<Json>>> read;
  for (const char* k : keys) read.push_back(read_toml_top_level_key(text, k));
  auto whole = parse_toml_document(text);
  for (size_t i = 0; i < read.size(); ++i) {
    ASSERT_EQ(read[i].has_value(), whole.has_value()) << what << ": " << keys[i];
    if (!whole) continue;
    if (whole->contains(keys[i])) {
      ASSERT_TRUE(*read[i]) << what << ": " << keys[i];
      EXPECT_EQ(**read[i], (*whole)[keys[i]]) << what << ": " << keys[i];
    } else {
      EXPECT_FALSE(*read[i]) << what << ": " << keys[i];
    }
  }
}

// A large text an edit has just written is read for one top-level key from that key's own lines: each
// form TOML gives a table (headers, dotted and inline keys at the top, a header written with spaces, a
// value over lines holding a header's text) must read as the whole text reads it, and a name only the
// parser reads, a text of no TOML, or an edit that leaves none (or moves where a value ends) goes to the
// whole parse.
TEST(TomlValue, AKeyOfAnEditedLargeTextReadsAsTheWholeTextReadsIt) {
  std::string filler;
  for (int i = 0; filler.size() < 200 * 1024; ++i) filler += "[p.\"/src/p-" + std::to_string(i) + "\"]\nt = 1\n";
  const struct {
    const char* what;
    std::string head;  // above the first header
    std::string tail;  // under the filler's tables
    ConfigKeyWrite write;
    bool read_from_its_lines;
  } cases[] = {
      {"headers, a sub-table and an array of tables",
       "",
       "[mcp_servers.a]\ncommand = \"x\"\nargs = [\n  \"[mcp_servers.fake]\",\n  \"y\",\n]\n"
       "[mcp_servers.a.env]\nK = \"v\"\n[[mcp_servers.list]]\nn = 1\n[[mcp_servers.list]]\nn = 2\n",
       {"", "model", "\"m\""},
       true},
      {"a header's text inside another table's string",
       "",
       "[other]\ntext = \"\"\"\n[mcp_servers.ghost]\ncommand = \"g\"\n\"\"\"\n[mcp_servers.b]\nurl = \"http://h\"\n",
       {"", "model", "\"m\""},
       true},
      {"dotted keys at the top, a table after",
       "mcp_servers.c.command = \"c\"\n# note\nmcp_servers.c.args = [\n  \"1\",\n]\n",
       "[mcp_servers.c.env]\nK = \"v\"\n",
       {"", "model", "\"m\""},
       true},
      {"an inline table at the top", "mcp_servers = { d = { command = \"d\" } }\n", "", {"", "model", "\"m\""}, true},
      {"a header with spaces and a comment",
       "",
       "[ mcp_servers . e ] # note\ncommand = \"e\"\n",
       {"", "model", "\"m\""},
       true},
      {"the edit's own key in the table",
       "",
       "[mcp_servers.a]\ncommand = \"x\"\n",
       {"mcp_servers.a", "enabled", "false"},
       true},
      {"a value over lines replaced by one line",
       "",
       "[mcp_servers.a]\nargs = [\n  \"1\",\n]\ncommand = \"x\"\n",
       {"mcp_servers.a", "args", "[\"2\"]"},
       true},
      {"a table between the headers of an array of tables",
       "",
       "[[mcp_servers.list]]\nn = 1\n[other.sub]\ns = 1\n[[mcp_servers.list]]\nn = 2\n[other]\nk = 1\n",
       {"mcp_servers", "enabled", "true"},
       true},
      {"a longer name beside it",
       "",
       "[mcp_servers_x]\ncommand = \"no\"\n[mcp_servers.a]\ncommand = \"x\"\n",
       {"", "model", "\"m\""},
       true},
      {"no such key", "", "", {"", "model", "\"m\""}, true},
      {"a quoted name", "", "[\"mcp_servers\".f]\ncommand = \"f\"\n", {"", "model", "\"m\""}, false},
      {"no TOML", "", "[mcp_servers.a]\ncommand = \"x\n", {"", "model", "\"m\""}, false},
      {"a header written with spaces gets its key in place",
       "",
       "[ other ]\nk = 2\n[mcp_servers.a]\ncommand = \"x\"\n",
       {"other", "k", "1"},
       true},
      {"an edit that leaves a value no TOML reads",
       "",
       "[other]\nk = 2\n[mcp_servers.a]\ncommand = \"x\"\n",
       {"other", "k", "1 2"},
       false},
      // Its own lines read as TOML, but the string they open takes in every table down to its end.
      {"an edit that opens a value over the tables below",
       "",
       "[mcp_servers.a]\ncommand = \"x\"\n[note.b]\nc = 1 # \"\"\"\n",
       {"", "note", "\"\"\""},
       false},
  };
  for (const auto& c : cases) {
    const TomlDocument before(c.head + filler + c.tail);
    ConfigEdit edit = upsert_toml_keys(before, {c.write});
    ASSERT_TRUE(edit.doc) << c.what;
    remember_edited_toml_lines(before, edit.text, *edit.doc);
    EXPECT_EQ(known_toml_key_lines(edit.text, "mcp_servers").has_value(), c.read_from_its_lines) << c.what;
    expect_keys_read_as_the_whole_text(edit.text, {"mcp_servers", "other"}, c.what);
  }
  // A text whose lines no document has read is never read in pieces.
  EXPECT_FALSE(known_toml_key_lines(filler + "[mcp_servers.z]\ncommand = \"z\"\n", "mcp_servers"));
}

// An edited text that opens with lines its marks put inside a value, with no line above them to begin
// it, is no TOML: the lines no piece holds were never parsed, so its keys are never read from its lines.
TEST(TomlValue, AnEditedTextOpeningInsideAValueIsReadWhole) {
  std::string filler;
  for (int i = 0; filler.size() < 200 * 1024; ++i) filler += "[p.\"/src/p-" + std::to_string(i) + "\"]\nt = 1\n";
  const std::string tail = "[mcp_servers.a]\ncommand = \"x\"\n";
  const TomlDocument read(filler + tail);
  ASSERT_TRUE(read.is_toml_checked());
  for (const bool opens_inside : {true, false}) {
    const std::string head = opens_inside ? "line one\n\"\"\"\n" : "model = \"m\"\n# note\n";
    const std::string text = head + filler + tail;
    std::vector<bool> marks(text_lines(text).size(), false);
    marks[0] = marks[1] = opens_inside;
    remember_edited_toml_lines(read, text, TomlDocument(text, marks, true));
    EXPECT_EQ(known_toml_key_lines(text, "mcp_servers").has_value(), !opens_inside) << opens_inside;
    EXPECT_EQ(read_toml_top_level_key(text, "mcp_servers").has_value(), !opens_inside) << opens_inside;
  }
}

// A large text a document has parsed, whose tree has since given way to another text's, is read for
// one key from its own lines as written (line breaks of two bytes, inside multi-line strings too); a
// first line the parser alone reads (a byte order mark) leaves it to the whole parse.
TEST(TomlValue, AKeyOfAParsedLargeTextReadsFromItsLinesAsWritten) {
  std::string filler;
  for (int i = 0; filler.size() < 200 * 1024; ++i) filler += "[p.\"/src/p-" + std::to_string(i) + "\"]\r\nt = 1\r\n";
  const struct {
    const char* what;
    std::string text;
    bool read_from_its_lines;
  } cases[] = {
      {"CRLF and a multi-line string",
       filler + "[mcp_servers.a]\r\nnote = \"\"\"\r\none\r\n[two]\r\n\"\"\"\r\nlit = '''\r\nx\r\n'''\r\n", true},
      {"a byte order mark", "\xEF\xBB\xBFmodel = \"m\"\r\n" + filler + "[mcp_servers.a]\r\ncommand = \"x\"\r\n", false},
  };
  for (const auto& c : cases) {
    const TomlDocument doc(c.text);
    ASSERT_TRUE(doc.is_toml()) << c.what;
    (void)parse_toml_document(filler);  // another large text's tree in its place
    EXPECT_EQ(known_toml_key_lines(c.text, "mcp_servers").has_value(), c.read_from_its_lines) << c.what;
    expect_keys_read_as_the_whole_text(c.text, {"mcp_servers"}, c.what);
    // Each text holds the key, as a document.
    const auto whole = parse_toml_document(c.text);
    ASSERT_TRUE(whole) << c.what;
    EXPECT_TRUE(whole->contains("mcp_servers")) << c.what;
  }
}

}  // namespace
}  // namespace morvet
