// The line document of config.toml: how each line is classified, the table look-ups, the line edits,
// and the view scan that reads it.
#include <gtest/gtest.h>

#include "agent_config/agent_home_config.hpp"
#include "agent_config/toml_lines.hpp"
#include "agent_config/toml_value.hpp"

namespace morvet {
namespace {

// Checks the line model of config.toml from the single line up to the whole text.
// classify_toml_line sorts one line into a kind and its parts, and TomlDocument holds a text as
// such lines, which the look-ups address by index. Edits change lines by those same indices, so
// each insert or removal shifts the lines below it, and text() then writes the result with the
// chosen final line break. The remaining tests cover the marks for lines inside multi-line values,
// the joining of a block to a text, and the scan that lists keys with their table.
TEST(TomlLines, EachLineIsClassifiedOnItsOwn) {
  using K = TomlLineKind;
  struct Case {
    const char* line;
    K kind;
    const char* name;
    const char* key;
    const char* value;
  };
  // A header must end at its bracket once trimmed: "[t] # note" falls to Other, and "[t] # a = b"
  // splits at its first = into key "[t] # a" and value "b". Spaces inside the brackets stay in the
  // name, while keys and values are trimmed and a value keeps its trailing comment.
  const Case cases[] = {
      {"", K::Blank, "", "", ""},
      {" \t ", K::Blank, "", "", ""},
      {"  # a = 1", K::Comment, "", "", ""},
      {"[models]", K::Header, "models", "", ""},
      {"  [ model.x ]  ", K::Header, " model.x ", "", ""},
      {"[[agents]]", K::Header, "agents", "", ""},
      {"[model.\"a.b\"]", K::Header, "model.\"a.b\"", "", ""},
      {"[t] # note", K::Other, "", "", ""},
      {"[t] # a = b", K::KeyValue, "", "[t] # a", "b"},
      {"  key  =  \"v = w\" # c ", K::KeyValue, "", "key", "\"v = w\" # c"},
      {"\"quoted.key\" = 1", K::KeyValue, "", "\"quoted.key\"", "1"},
      {"inline = { a = 1 }", K::KeyValue, "", "inline", "{ a = 1 }"},
      {"k =", K::KeyValue, "", "k", ""},
      {"bare", K::Other, "", "", ""},
      {"  \"--flag\",", K::Other, "", "", ""},
  };
  for (const auto& c : cases) {
    const TomlLine l = classify_toml_line(c.line);
    EXPECT_EQ(l.kind, c.kind) << c.line;
    EXPECT_EQ(l.name, c.name) << c.line;
    EXPECT_EQ(l.key, c.key) << c.line;
    EXPECT_EQ(l.value, c.value) << c.line;
    EXPECT_EQ(l.text, c.line);
  }
  EXPECT_TRUE(classify_toml_line("[[a]]").is_array_header());
  EXPECT_FALSE(classify_toml_line("[a]").is_array_header());
  // Such a line is no header, yet it opens a bracket, and table_end stops by default at a line
  // like this.
  EXPECT_TRUE(classify_toml_line(" [t] # c").opens_bracket());
}

TEST(TomlLines, TablesEndAtTheNextBracketLine) {
  // The indices are 0 top, 1 [a], 2 x, 3 the comment, 4 [a.b], 5 y and 6 [c]; the final LF adds no
  // eighth line.
  const TomlDocument doc("top = 1\n[a]\nx = 1\n# c\n[a.b] # c\ny = 2\n[c]\n");
  ASSERT_EQ(doc.size(), 7u);
  const auto a = doc.find_trimmed("[a]");
  ASSERT_TRUE(a);
  EXPECT_EQ(doc.table_end(*a), 4u);
  EXPECT_EQ(doc.table_end(*a, [](const TomlLine& l) { return l.is_header(); }), 6u);
  EXPECT_EQ(doc.table_end(6), 7u);
  EXPECT_EQ(doc.find_key(0, doc.size(), "y"), 5u);
  EXPECT_EQ(doc.find_key(0, 4, "y"), std::nullopt);
  // The search starts at index 2, below the only [a] at index 1.
  EXPECT_EQ(doc.find_trimmed("[a]", 2), std::nullopt);
}

TEST(TomlLines, EditsKeepEveryOtherLine) {
  // The tables start at 2 and 4. The text mixes LF with one CRLF and has no final line break; the
  // \r is gone from the expected texts, even where nothing is edited.
  const std::string text = "a = 1  # keep\n\n[t]\n  x = 1\n[u]\r\ny = 2";
  const auto same = [](std::string_view key) {
    // The returned lambda keeps a view of the key, so the key's characters must outlive it; the
    // string literals passed below do.
    return [key](const TomlLine& l) { return l.kind == TomlLineKind::KeyValue && l.key == key; };
  };
  struct Case {
    const char* name;
    std::function<void(TomlDocument&)> edit;
    TomlFinalLf final_lf;
    const char* want;
  };
  // set_table_key returns true when it replaced a line and false when it added one. A replacement
  // is written exactly as given, so the indent of "  x = 1" is lost in "x = 2".
  const Case cases[] = {
      {"unchanged, like the input", [](TomlDocument&) {}, TomlFinalLf::LikeInput,
       "a = 1  # keep\n\n[t]\n  x = 1\n[u]\ny = 2"},
      {"unchanged, always a final LF", [](TomlDocument&) {}, TomlFinalLf::Always,
       "a = 1  # keep\n\n[t]\n  x = 1\n[u]\ny = 2\n"},
      {"replace a key", [&](TomlDocument& d) { EXPECT_TRUE(d.set_table_key(d.table_span(2), same("x"), "x = 2")); },
       TomlFinalLf::None, "a = 1  # keep\n\n[t]\nx = 2\n[u]\ny = 2"},
      {"a new key goes at the table's end",
       [&](TomlDocument& d) { EXPECT_FALSE(d.set_table_key(d.table_span(2), same("z"), "z = 3")); }, TomlFinalLf::None,
       "a = 1  # keep\n\n[t]\n  x = 1\nz = 3\n[u]\ny = 2"},
      {"in the last table, under its header",
       [&](TomlDocument& d) { EXPECT_FALSE(d.set_table_key(d.table_span(4), same("z"), "z = 3")); }, TomlFinalLf::None,
       "a = 1  # keep\n\n[t]\n  x = 1\n[u]\nz = 3\ny = 2"},
      {"remove a table", [](TomlDocument& d) { d.erase_lines(2, d.table_end(2)); }, TomlFinalLf::None,
       "a = 1  # keep\n\n[u]\ny = 2"},
      {"remove a key", [&](TomlDocument& d) { EXPECT_EQ(d.remove_lines(4, 6, same("y")), 1u); }, TomlFinalLf::None,
       "a = 1  # keep\n\n[t]\n  x = 1\n[u]"},
      {"insert a table",
       [](TomlDocument& d) {
         // The first insert pushes [t] down to 3, so the second goes to 3 to land between [n] and
         // [t].
         d.insert_line(2, "[n]");
         d.insert_line(3, "k = 1");
       },
       TomlFinalLf::None, "a = 1  # keep\n\n[n]\nk = 1\n[t]\n  x = 1\n[u]\ny = 2"},
  };
  for (const auto& c : cases) {
    TomlDocument doc(text);
    c.edit(doc);
    EXPECT_EQ(doc.text(c.final_lf), c.want) << c.name;
  }
  EXPECT_EQ(TomlDocument("").text(TomlFinalLf::LikeInput), "");
  EXPECT_EQ(TomlDocument("a\n").text(TomlFinalLf::None), "a");
}

// A large text is parsed once and its lines inside values kept: a document of the same bytes, or of the
// text an edit of it wrote, knows the same lines as a parse would.
TEST(TomlLines, ALargeTextReadAgainKnowsTheLinesInsideItsValues) {
  std::string text = "a = \"\"\"\n[not.a.table]\nb = 1\n\"\"\"\n";
  // The counter gives each table its own name; a repeated [t] header would make the text no TOML,
  // and there would be no marks to compare.
  for (int t = 0; text.size() < 100 * 1024; ++t) text += "[t" + std::to_string(t) + "]\nn = [\n  1,\n]\n# x = 1\n";
  text += "[tail]\nk = 1\n";
  const auto parsed = toml_value_continuations(text);
  ASSERT_TRUE(parsed);
  for (int read = 0; read < 2; ++read) {
    const TomlDocument doc(text);
    EXPECT_TRUE(doc.is_toml());
    EXPECT_EQ(doc.inside_value_marks(), *parsed) << "read " << read;
  }
  // The edit adds a line at the top and turns the value of k into an array over three lines, so
  // old marks move down and new ones appear.
  const std::string edited = upsert_toml_keys(TomlDocument(text), {{"", "k0", "1"}, {"tail", "k", "[\n2,\n]"}}).text;
  const auto edited_parsed = toml_value_continuations(edited);
  ASSERT_TRUE(edited_parsed);
  EXPECT_EQ(TomlDocument(edited).inside_value_marks(), *edited_parsed);
}

TEST(TomlLines, BlocksGoUnderTheTrimmedText) {
  // Blank text gets no separator, so the block starts the result; otherwise only the end is
  // trimmed and the first line keeps its indent.
  EXPECT_EQ(append_toml_block("", "\n\n", "[t]\n"), "[t]\n");
  EXPECT_EQ(append_toml_block(" \n\n", "\n\n", "[t]\n"), "[t]\n");
  EXPECT_EQ(append_toml_block("  a = 1\n\n\n", "\n\n", "[t]\n"), "  a = 1\n\n[t]\n");
  EXPECT_EQ(toml_text_trimmed_end("  a \n"), "  a");
}

TEST(ConfigViewScan, AwkwardLinesReadAsTheyAlwaysWere) {
  const std::string text =
      "top = 1\n"
      "[t] # trailing comment\n"  // not a header: the table stays top level
      "after = 2\n"
      "[ spaced ]\n"                // the name keeps its spaces
      "\"quoted.key\" = 'v' # c\n"  // key and value raw
      "inline = { a = 1, b = 2 }\n"
      "multi = \"\"\"\n"
      "inner = not a key\n"  // a multi-line string's line reads as a key line
      "\"\"\"\n"
      "[[arr]]\n"  // a table array is read as its plain name
      "k = v\n"
      "[]\n"
      "z = 0\n";
  using L = std::vector<std::tuple<std::optional<std::string>, std::string, std::string>>;
  const L want_plain = {{std::nullopt, "top", "1"},
                        {std::nullopt, "after", "2"},
                        {" spaced ", "\"quoted.key\"", "'v' # c"},
                        {" spaced ", "inline", "{ a = 1, b = 2 }"},
                        {" spaced ", "multi", "\"\"\""},
                        {" spaced ", "inner", "not a key"},
                        {"arr", "k", "v"},
                        {"", "z", "0"}};
  for (bool empty_is_top : {false, true}) {
    L got;
    for (const auto& l : scan_config_lines(text, empty_is_top)) got.emplace_back(l.table, l.key, l.value);
    L want = want_plain;
    // Only z lies under the empty header, and it is the last entry, so the flag changes that one
    // table name and nothing else.
    if (empty_is_top) std::get<0>(want.back()) = std::nullopt;
    EXPECT_EQ(got, want) << empty_is_top;
  }
}

}  // namespace
}  // namespace morvet
