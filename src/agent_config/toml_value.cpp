// A TOML value of config.toml read as text: a one-line value between its quotes, and an array read a line
// at a time as TOML reads it (where it ends and the strings it holds) or by the MCP arguments' rule.
#include "agent_config/toml_value.hpp"

#include <algorithm>
#include <cstdint>

#include "core/form_decode.hpp"
#include "core/json_strict.hpp"
#include "core/text_util.hpp"

namespace morvet {

namespace {

bool is_toml_space(char c) { return c == ' ' || c == '\t'; }

// The code point of `digits` hexadecimal digits at `i`; none when they are not all there or name no
// scalar value.
std::optional<uint32_t> unicode_escape(std::string_view v, size_t i, size_t digits) {
  if (i + digits > v.size()) return std::nullopt;
  uint32_t cp = 0;
  for (size_t k = 0; k < digits; ++k) {
    const int d = hex_digit_value(v[i + k]);
    if (d < 0) return std::nullopt;
    cp = cp * 16 + static_cast<uint32_t>(d);
  }
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  return cp;
}

char simple_escape(char n) {
  switch (n) {
    case 'n': return '\n';
    case 'r': return '\r';
    case 't': return '\t';
    case 'b': return '\b';
    case 'f': return '\f';
    case 'e': return '\x1B';
    default: return n;  // both quotes and the backslash; an unknown escape keeps its character
  }
}

// A backslash and quote give the quote; then each pair of backslashes gives one.
std::string quote_escapes_read(std::string_view inner) {
  std::string a;
  for (size_t i = 0; i < inner.size(); ++i) {
    if (inner[i] == '\\' && i + 1 < inner.size() && inner[i + 1] == '"') {
      a.push_back('"');
      ++i;
    } else {
      a.push_back(inner[i]);
    }
  }
  std::string b;
  for (size_t i = 0; i < a.size(); ++i) {
    b.push_back(a[i]);
    if (a[i] == '\\' && i + 1 < a.size() && a[i + 1] == '\\') ++i;
  }
  return b;
}

struct LooseArray {
  std::vector<std::string> items;
  bool closed = false;
};

// The array by the MCP arguments' rule (see TomlEscapes::BackslashTakesNext); none without a '['.
std::optional<LooseArray> scan_loose_array(std::string_view v) {
  const size_t open = v.find('[');
  if (open == std::string_view::npos) return std::nullopt;
  LooseArray out;
  char quote = 0;
  std::string cur;
  for (size_t i = open + 1; i < v.size(); ++i) {
    const char c = v[i];
    if (quote) {
      if (c == '\\') {
        if (i + 1 < v.size()) cur.push_back(v[++i]);
      } else if (c == quote) {
        out.items.push_back(std::move(cur));
        cur.clear();
        quote = 0;
      } else {
        cur.push_back(c);
      }
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == ']') {
      out.closed = true;
      return out;
    }
  }
  return out;
}

TomlValueReader read_whole_value(std::string_view value) {
  TomlValueReader reader;
  for (std::string_view line : text_lines(value)) {
    if (reader.feed(line)) break;
  }
  return reader;
}

}  // namespace

TomlScalar read_toml_scalar(std::string_view value, TomlQuotes how) {
  const std::string_view t = trim_unicode(value);
  const bool quoted = t.size() >= 2 && (t.front() == '"' || t.front() == '\'') && t.back() == t.front();
  if (!quoted) return {std::string(t), false};
  const std::string_view inner = t.substr(1, t.size() - 2);
  switch (how) {
    case TomlQuotes::Json:
      if (t.front() == '"') {
        if (Json v = parse_json_or_discarded(t); v.is_string()) return {v.get<std::string>(), true};
      }
      break;
    case TomlQuotes::QuoteEscape: return {quote_escapes_read(inner), true};
    case TomlQuotes::AsWritten: break;
  }
  return {std::string(inner), true};
}

bool TomlValueReader::feed(std::string_view line) {
  if (ended_) return true;
  size_t i = 0;
  if (newline_pending_) {
    newline_pending_ = false;
    if (!trim_space_) current_ += '\n';
  }
  while (i < line.size()) {
    const char c = line[i];
    switch (quote_) {
      case Quote::None:
        if (is_toml_space(c)) {
          ++i;
          continue;
        }
        if (!started_) {
          started_ = true;
          is_array_ = c == '[';
        }
        if (c == '#') {
          i = line.size();
        } else if (c == '[' || c == '{') {
          ++depth_;
          ++i;
        } else if (c == ']' || c == '}') {
          if (depth_ > 0) --depth_;
          ++i;
          if (depth_ == 0 && is_array_) {
            closed_ = ended_ = true;
            return true;
          }
        } else if (c == '"' || c == '\'') {
          i = open_string(line, i);
        } else {
          ++i;
        }
        break;
      case Quote::Basic:
        if (c == '\\') {
          i = escape(line, i);
        } else if (c == '"') {
          end_string(true);
          ++i;
        } else {
          current_ += c;
          ++i;
        }
        break;
      case Quote::Literal:
        if (c == '\'') {
          end_string(true);
        } else {
          current_ += c;
        }
        ++i;
        break;
      case Quote::MultiBasic:
        fresh_multi_ = false;
        if (trim_space_ && is_toml_space(c)) {
          ++i;
          continue;
        }
        trim_space_ = false;
        if (c == '\\') {
          i = escape(line, i);
        } else if (c == '"') {
          i = close_multi(line, i, '"');
        } else {
          current_ += c;
          ++i;
        }
        break;
      case Quote::MultiLiteral:
        fresh_multi_ = false;
        if (c == '\'') {
          i = close_multi(line, i, '\'');
        } else {
          current_ += c;
          ++i;
        }
        break;
    }
  }
  end_line();
  return ended_;
}

size_t TomlValueReader::open_string(std::string_view line, size_t i) {
  const char q = line[i];
  keep_ = is_array_ && depth_ == 1;
  current_.clear();
  if (line.substr(i, 3) == std::string(3, q)) {
    quote_ = q == '"' ? Quote::MultiBasic : Quote::MultiLiteral;
    fresh_multi_ = true;
    return i + 3;
  }
  quote_ = q == '"' ? Quote::Basic : Quote::Literal;
  return i + 1;
}

size_t TomlValueReader::escape(std::string_view line, size_t i) {
  const std::string_view rest = line.substr(i + 1);
  if (quote_ == Quote::MultiBasic && trim_unicode(rest).empty()) {
    // A line-ending backslash: the break and the white space after it are no text.
    trim_space_ = true;
    return line.size();
  }
  if (rest.empty()) return line.size();
  const char n = rest.front();
  if (n == 'u' || n == 'U') {
    const size_t digits = n == 'u' ? 4 : 8;
    if (auto cp = unicode_escape(line, i + 2, digits)) {
      append_utf8(current_, *cp);
      return i + 2 + digits;
    }
  }
  current_ += simple_escape(n);
  return i + 2;
}

size_t TomlValueReader::close_multi(std::string_view line, size_t i, char quote) {
  size_t run = 0;
  while (i + run < line.size() && line[i + run] == quote) ++run;
  if (run < 3) {
    current_.append(run, quote);
    return i + run;
  }
  // Up to two quotes just before the closing three belong to the text.
  current_.append(std::min<size_t>(run - 3, 2), quote);
  end_string(true);
  return i + run;
}

void TomlValueReader::end_string(bool keep) {
  if (keep && keep_) strings_.push_back(std::move(current_));
  current_.clear();
  quote_ = Quote::None;
  keep_ = false;
}

void TomlValueReader::end_line() {
  if (quote_ == Quote::Basic || quote_ == Quote::Literal) {
    end_string(false);  // a one-line string left open: not TOML, and not kept
  } else if (quote_ == Quote::MultiBasic || quote_ == Quote::MultiLiteral) {
    newline_pending_ = !fresh_multi_;
    fresh_multi_ = false;
    return;
  }
  if (!is_array_ || depth_ == 0) ended_ = true;
}

std::optional<std::vector<std::string>> TomlValueReader::array_strings() const {
  if (!is_array_ || !closed_) return std::nullopt;
  return strings_;
}

std::optional<std::vector<std::string>> toml_array_strings(std::string_view value, TomlEscapes escapes) {
  if (escapes == TomlEscapes::Toml) return read_whole_value(value).array_strings();
  auto scan = scan_loose_array(value);
  if (!scan || !scan->closed) return std::nullopt;
  return std::move(scan->items);
}

bool toml_array_closed(std::string_view value, TomlEscapes escapes) {
  if (escapes == TomlEscapes::Toml) return read_whole_value(value).array_strings().has_value();
  auto scan = scan_loose_array(value);
  return scan && scan->closed;
}

}  // namespace morvet
