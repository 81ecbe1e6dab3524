// A TOML value read a line at a time as TOML reads it: where it ends and the strings its array holds.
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

// The strings directly inside the array of a whole value text (its lines at line feeds); none when it
// is no array or never closes.
std::optional<std::vector<std::string>> toml_array_strings(std::string_view value);

}  // namespace morvet
