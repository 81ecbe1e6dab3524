// config.toml's values read as TOML reads them (the agent CLI reads the same file with a TOML parser):
// the whole document, one value text, the lines a multi-line value takes, and where a value fed a line
// at a time ends.
#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace morvet {

// The document as TOML reads it: tables as objects (keys in byte order), arrays, strings, integers,
// floats, booleans; dates and times as their TOML text. Errors: the parser's reason with its line.
Result<Json> parse_toml_document(std::string_view text);

// The value of one top-level key of the document as parse_toml_document reads it (none when the key
// is missing): the rest of the document is parsed but never turned into JSON.
Result<std::optional<Json>> parse_toml_top_level_key(std::string_view text, std::string_view key);
// The same for a text read once (a piece of a larger one): its tree is not kept for the next reader.
Result<std::optional<Json>> parse_toml_piece_key(std::string_view text, std::string_view key);
// Whether the tree of this text is kept from a parse before: its next reader parses nothing.
bool toml_tree_is_kept(std::string_view text);

// One value text (what follows "key =", a trailing comment and the lines of a multi-line value
// included) as TOML reads it; none when the text is no single TOML value.
std::optional<Json> parse_toml_value(std::string_view value);

struct TomlScalar {
  std::string text;
  bool quoted = false;  // the value stood between two equal quotes
};

// A one-line value, trimmed (Unicode white space): a TOML string gives its text; other TOML scalars
// their text before a comment; text that is no TOML value its text between two equal quotes as written
// (a hand-made value the agent cannot read either), else the bare text as written.
TomlScalar read_toml_scalar(std::string_view value);

// For each line of the text (at line feeds), whether it lies inside a value that began on an earlier
// line (a multi-line string or array), so that no text inside a value is taken for a table or a key;
// none when the text is no TOML document.
std::optional<std::vector<bool>> toml_value_continuations(std::string_view text);
// The same for a text read once (a piece of a larger one): its tree is not kept for the next reader.
std::optional<std::vector<bool>> toml_piece_continuations(std::string_view text);

// Where a table of a document lies in its lines (counted from 0) as TOML reads it.
struct TomlTableLines {
  // The header lines that open the table or a table inside it ([t], [ t . "sub" ] # note, [[t.list]]).
  std::vector<size_t> headers;
  // Every key-value pair inside the table that stands on lines of its own (under a header of the table
  // or as a dotted key, `t.k = v` or `k = v` under an outer table; the key line of the table itself
  // when it is one inline table): its first and last line.
  std::vector<std::pair<size_t, size_t>> pairs;
};

// The table at `path` (keys as TOML reads them, quoted or bare): none when no table is there. Errors:
// why the text is no TOML document, or that the table lies inside an inline table, whose lines hold
// more than the table.
Result<std::optional<TomlTableLines>> locate_toml_table(std::string_view text, const std::vector<std::string>& path);

// What one header line, or one key-value pair on the lines it takes, is as TOML reads it alone.
struct TomlLineShape {
  enum class Kind { Header, ArrayHeader, Pair };
  Kind kind = Kind::Pair;
  std::vector<std::string> path;  // the header's name or the pair's dotted key, each part as TOML reads it
  // A pair's: the byte where each part of its key starts, and its value's bytes [value_begin, value_end).
  std::vector<size_t> key_starts;
  size_t value_begin = 0;
  size_t value_end = 0;
  bool inline_table = false;  // a pair whose value is an inline table
};

// None when the piece is no header or pair alone (a line inside a value, a comment, no TOML).
std::optional<TomlLineShape> read_toml_line_shape(std::string_view piece);

// The parts of a dotted name (`ui`, `compat.claude`, `mcp_servers."a b"`) as TOML reads them.
std::optional<std::vector<std::string>> toml_dotted_name(std::string_view name);

// The parts joined by dots as they read (for a message: no part is quoted).
std::string toml_path_text(const std::vector<std::string>& path);

// A key an edit sets: where, and its value as written on its line.
struct TomlSetKey {
  std::vector<std::string> path;
  std::string value;
};

// Whether `after`, an edit of the document `before` that sets `keys`, may replace it: it is TOML, each
// key reads with its value, and every other value reads as in `before` (a table only the edit's keys
// made is the edit's too). Errors: why not.
Status check_toml_edit(std::string_view before, std::string_view after, const std::vector<TomlSetKey>& keys);

// Knows basic, literal and multi-line strings, comments, and brackets inside strings, so that a value
// spanning lines ends where TOML ends it. One pass over each line; nesting is counted, never recursed.
class TomlValueReader {
 public:
  // Feeds the value's next line (the first: the text after its '='); true once the value has ended.
  bool feed(std::string_view line);
  bool ended() const { return ended_; }
  // The strings directly inside the value's array as TOML reads them, in order; none unless the value
  // is an array that has closed.
  std::optional<std::vector<std::string>> array_strings() const;

 private:
  enum class Quote { None, Basic, Literal, MultiBasic, MultiLiteral };
  size_t open_string(std::string_view line, size_t i);
  size_t close_multi(std::string_view line, size_t i, char quote);
  void end_line();

  Quote quote_ = Quote::None;
  bool started_ = false;
  bool is_array_ = false;
  bool closed_ = false;
  bool ended_ = false;
  bool fed_ = false;
  size_t depth_ = 0;
  std::string text_;  // the lines fed up to the value's end, joined by line feeds
};

// The strings directly inside the array of a whole value text, as TOML reads it (other elements are
// skipped); none when it is no TOML array.
std::optional<std::vector<std::string>> toml_array_strings(std::string_view value);

}  // namespace morvet
