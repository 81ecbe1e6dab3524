// A TOML value of config.toml read as text: a one-line value between its quotes, and an array read a line
// at a time as TOML reads it (where it ends and the strings it holds) or by the MCP arguments' rule.
#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morvet {

// Knows basic, literal and multi-line strings, comments, and brackets inside strings, so that a value
// spanning lines ends where TOML ends it. One pass over each line; nesting is counted, never recursed.
class TomlValueReader {
 public:
  // Feeds the value's next line (the first: the text after its '='); true once the value has ended.
  bool feed(std::string_view line);
  bool ended() const { return ended_; }
  // The strings directly inside the value's array, in order; none unless the value is an array that
  // has closed.
  std::optional<std::vector<std::string>> array_strings() const;

 private:
  enum class Quote { None, Basic, Literal, MultiBasic, MultiLiteral };
  size_t open_string(std::string_view line, size_t i);
  size_t escape(std::string_view line, size_t i);
  size_t close_multi(std::string_view line, size_t i, char quote);
  void end_string(bool keep);
  void end_line();

  Quote quote_ = Quote::None;
  bool started_ = false;
  bool is_array_ = false;
  bool closed_ = false;
  bool ended_ = false;
  bool keep_ = false;             // the open string lies directly inside the array
  bool fresh_multi_ = false;      // a multi-line string opened at the end of this line: its break is not text
  bool newline_pending_ = false;  // the line break inside an open multi-line string
  bool trim_space_ = false;       // after a line-ending backslash: white space and breaks are dropped
  size_t depth_ = 0;
  std::string current_;
  std::vector<std::string> strings_;
};

// How the text between a one-line value's quotes is read. Each reader of the file keeps the reading its
// feature has always had, so that a value written by hand reads as it did before.
enum class TomlQuotes {
  Json,         // '…' as written; "…" decoded as a JSON string literal, or as written where that fails
  QuoteEscape,  // '…' or "…": a backslash and quote give the quote, then two backslashes give one
  AsWritten,    // '…' or "…": the text between the quotes as written
};

struct TomlScalar {
  std::string text;
  bool quoted = false;  // the value stood between two equal quotes
};

// A one-line value, trimmed (Unicode white space): between its quotes read as `how` says, else the
// bare text as written.
TomlScalar read_toml_scalar(std::string_view value, TomlQuotes how);

// How a backslash inside an array's strings is read.
enum class TomlEscapes {
  // As TOML reads strings: escapes in basic strings only, comments, nesting and multi-line strings.
  Toml,
  // The MCP arguments' rule: from the first '[', any quote opens a string closed by the same quote, a
  // backslash gives the next character whatever it is (in both quotes), and the first ']' outside a
  // string closes the array; nothing else counts.
  BackslashTakesNext,
};

// The strings directly inside the array of a whole value text (its lines at line feeds); none when it
// is no array or never closes.
std::optional<std::vector<std::string>> toml_array_strings(std::string_view value,
                                                           TomlEscapes escapes = TomlEscapes::Toml);
// Whether the array of a value text closes (false for no array).
bool toml_array_closed(std::string_view value, TomlEscapes escapes = TomlEscapes::Toml);

}  // namespace morvet
