// config.toml as a document of classified lines: table look-ups and line edits that keep every other line.
#pragma once
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace morvet {

// A line read on its own; a line inside a value that began on an earlier line (a multi-line string or
// array of a document TOML reads) is Other, so that its text never counts as a table or a key.
enum class TomlLineKind { Blank, Comment, Header, KeyValue, Other };

// One line and what it holds; the views point into the line's own text.
struct TomlLine {
  TomlLineKind kind = TomlLineKind::Blank;
  std::string_view text;     // as written, without its line break
  std::string_view trimmed;  // white space (Unicode) trimmed from both ends
  std::string_view name;     // a header's dotted name: every leading '[' and trailing ']' removed
  std::string_view key;      // before the first '=', trimmed
  std::string_view value;    // after the first '=', trimmed (raw: quotes and comments kept)
  bool inside_value = false;  // the line lies inside a value begun on an earlier line

  // Headers are lines between brackets; a line that only opens one (a header with a trailing comment)
  // still ends a table for the editors.
  bool opens_bracket() const { return !inside_value && !trimmed.empty() && trimmed.front() == '['; }
  bool is_header() const { return kind == TomlLineKind::Header; }
  bool is_array_header() const { return is_header() && trimmed.starts_with("[["); }
};

// Header: trimmed, starts with '[' and ends with ']'. Comment: starts with '#'. KeyValue: any other
// line holding '=' (one that opens a bracket among them). Other: the rest.
TomlLine classify_toml_line(std::string_view line);

// How the rendered text ends: no line feed after the last line; always one; one when the input ended
// with one; or one more after the last line when the input ended with one (a last blank line kept).
enum class TomlFinalLf { None, Always, LikeInput, AddLikeInput };

// A table's lines: its header, the last repeat of that header inside it, and the line after it.
struct TomlTableSpan {
  size_t header = 0;
  size_t last_header = 0;
  size_t end = 0;
};

class TomlDocument {
 public:
  // The lines at line feeds, a carriage return before one dropped (the editors write line feeds only).
  // The lines inside multi-line values are known when the text is a TOML document.
  explicit TomlDocument(std::string_view text);
  // The document of a text whose lines inside values are known already (from an earlier document of
  // the same text): no parse.
  TomlDocument(std::string_view text, std::vector<bool> inside_value, bool is_toml);

  size_t size() const { return lines_.size(); }
  bool empty() const { return lines_.empty(); }
  bool input_ended_with_lf() const { return ended_with_lf_; }
  // Whether the text it was built from is a TOML document (the one parse the constructor makes).
  bool is_toml() const { return is_toml_; }
  // Whether is_toml() and the lines inside values are what a parse of source() gives (the constructor
  // parsed it, or knew them from a parse or a checked edit), and no edit has changed a line since.
  bool is_toml_checked() const { return checked_; }
  // The text it was built from.
  std::string_view source() const { return *source_; }
  // Valid until the next edit.
  TomlLine line(size_t i) const;

  // The value of the key line at `i` (after its '=', trimmed at its start) with the lines of a value
  // that goes on below it, joined by line feeds.
  std::string value_text(size_t i) const;

  // The first line at or after `from` whose trimmed text equals `trimmed`.
  std::optional<size_t> find_trimmed(std::string_view trimmed, size_t from = 0) const;
  // The first line in [begin, end) that `match` accepts.
  std::optional<size_t> find_line(size_t begin, size_t end, const std::function<bool(const TomlLine&)>& match) const;
  // The first key line in [begin, end) whose key equals `key`.
  std::optional<size_t> find_key(size_t begin, size_t end, std::string_view key) const;
  // The line after the table that starts at `header`: the next line `ends` accepts, else size().
  size_t table_end(size_t header, const std::function<bool(const TomlLine&)>& ends) const;
  // The stock end of a table: the next line that opens a bracket.
  size_t table_end(size_t header) const;

  // The table at `header`, ending at the next line that opens a bracket.
  TomlTableSpan table_span(size_t header) const { return {header, header, table_end(header)}; }
  // The first table whose header line (trimmed) is `trimmed_header`; a repeat of that header keeps the
  // table going, and only another bracket line ends it.
  std::optional<TomlTableSpan> find_table_span(std::string_view trimmed_header) const;

  // Per line: whether it lies inside a value begun above.
  const std::vector<bool>& inside_value_marks() const { return inside_value_; }

  // Replaces the key line at `i` with a line of its own, together with the lines its value went on over.
  void replace_key_line(size_t i, std::string text);

  // A line set is no part of a value begun above it, unless `inside_value` (its value's end, reworded).
  void set_line(size_t i, std::string text, bool inside_value = false);
  void insert_line(size_t i, std::string text);
  void erase_lines(size_t begin, size_t end);

  // Sets a key line of the table: the first line in it that `same_key` accepts is replaced (with the
  // lines its value went on over); with none,
  // `line` goes at the table's end when a line follows it, else right under its last header. True when
  // a line was replaced.
  bool set_table_key(const TomlTableSpan& table, const std::function<bool(const TomlLine&)>& same_key,
                     std::string line);
  // Removes the lines in [begin, end) that `drop` accepts, asked in order (it may follow the tables);
  // gives how many went.
  size_t remove_lines(size_t begin, size_t end, const std::function<bool(const TomlLine&)>& drop);

  // The lines joined with line feeds, ending as asked.
  std::string text(TomlFinalLf final_lf) const;

 private:
  // Keeps a line set or added for as long as the document or a copy of it lives.
  std::string_view own(std::string text);

  // The lines are views: into the text read (shared by the copies an edit makes, never changed) or into
  // the lines set since, so that a document of a large file is built and copied without a string per line.
  std::shared_ptr<const std::string> source_;
  std::vector<std::shared_ptr<const std::string>> owned_;
  std::vector<std::string_view> lines_;
  std::vector<bool> inside_value_;  // per line: inside a value begun above (a line set or added is not)
  bool ended_with_lf_ = false;
  bool is_toml_ = false;
  bool checked_ = false;
};

// Keeps what an edit's document knows of the large text it wrote (`text`, edited from the document
// `read`), so that the next document of the same bytes needs no parse. When `read` was checked to be
// TOML, the top-level keys whose lines the edit changed are parsed alone (a fraction of the text): the
// text is then known to read as a parse reads it, and its keys can be read from their own lines
// (known_toml_key_lines). An edit found to leave no TOML is not kept: the next reader parses the text.
void remember_edited_toml_lines(const TomlDocument& read, std::string_view text, const TomlDocument& edited);

// The lines of one top-level key of a large text known to be a TOML document as a parse reads it (a
// document of it was built, or a checked edit wrote it): its key lines before the first header and every
// table under it, with the lines their values go on over, in order and as written. They read as the
// whole text reads that key (TOML ties no two top-level keys together). None when the text's lines are
// not known so, or a header or a top-level key starts quoted (the parser alone reads it).
std::optional<std::string> known_toml_key_lines(std::string_view text, std::string_view key);

// One top-level key as parse_toml_top_level_key reads it: a large text with no tree kept whose lines
// are known (an edit has just written it) is parsed in that key's own lines, a fraction of the whole.
Result<std::optional<Json>> read_toml_top_level_key(std::string_view text, std::string_view key);

// The name of a trimmed header line: all leading '[' and trailing ']' removed.
std::string_view config_header_name(std::string_view trimmed_header);

// The text without white space at its end; leading white space stays.
std::string_view toml_text_trimmed_end(std::string_view text);

// `block` appended under `text`: the text's trailing white space dropped, then `separator`; an empty
// (or all-blank) text gives the block alone.
std::string append_toml_block(std::string_view text, std::string_view separator, std::string_view block);

}  // namespace morvet
