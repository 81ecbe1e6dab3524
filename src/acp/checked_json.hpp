// The strict one-pass JSON scanner the agent reader's fast parse reads lines with, and the value of a
// text it validated and handed on unbuilt.
#pragma once
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "core/form_decode.hpp"
#include "core/json.hpp"
#include "core/json_write.hpp"
#include "core/text_util.hpp"

namespace morvet {

// The value of a text the scanner validated and handed on unbuilt (an object or an array), exactly as the
// full parse gives it.
Json json_from_checked_text(std::string_view text);

namespace json_scan {

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

// JSON white space.
inline bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Four hex digits at `p` (which has at least four bytes) as a code unit.
inline bool hex4(const char* p, uint32_t& out) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    const int d = hex_digit_value(p[i]);
    if (d < 0) return false;
    v = v << 4 | static_cast<uint32_t>(d);
  }
  out = v;
  return true;
}

// Nesting deeper than this is left to the full parse.
constexpr size_t kMaxDepth = 1024;

enum class Kind { kObject, kArray, kString, kNumber, kLiteral, kBad };

// One pass over a JSON text that is well-formed UTF-8, strict as the full parser is: each call reads one
// token or value and is false on anything that parser refuses. A string without escapes is handed on as
// it lies in the text; one with escapes is decoded into `scratch`, which is sized once so that what it
// handed on stays where it is until the next text.
class Scanner {
 public:
  Scanner(std::string_view text, std::string& scratch)
      : p_(text.data()), end_(text.data() + text.size()), scratch_(scratch) {
    scratch_.clear();
    scratch_.reserve(text.size());
  }

  // The kind of the next value, after white space.
  Kind peek() {
    skip_space();
    if (p_ == end_) return Kind::kBad;
    switch (*p_) {
      case '{': return Kind::kObject;
      case '[': return Kind::kArray;
      case '"': return Kind::kString;
      case 't':
      case 'f':
      case 'n': return Kind::kLiteral;
      default: return *p_ == '-' || is_digit(*p_) ? Kind::kNumber : Kind::kBad;
    }
  }
  // Where the scan stands: just past the last value read (or at the white space peeked over).
  const char* here() const { return p_; }
  bool at_end() {
    skip_space();
    return p_ == end_;
  }

  // A string value (the next value must be one).
  bool string(std::string_view& out) {
    skip_space();
    if (p_ == end_ || *p_ != '"') return false;
    const char* const begin = ++p_;
    p_ = plain_json_run_end(p_, end_);
    if (p_ < end_ && *p_ == '"') {
      out = std::string_view(begin, static_cast<size_t>(p_ - begin));
      ++p_;
      return true;
    }
    const size_t from = scratch_.size();
    scratch_.append(begin, static_cast<size_t>(p_ - begin));
    for (;;) {
      if (p_ == end_) return false;
      if (*p_ == '"') break;
      if (*p_ != '\\' || end_ - p_ < 2) return false;  // a control character, or a cut escape
      const char e = p_[1];
      p_ += 2;
      switch (e) {
        case '"': scratch_.push_back('"'); break;
        case '\\': scratch_.push_back('\\'); break;
        case '/': scratch_.push_back('/'); break;
        case 'b': scratch_.push_back('\b'); break;
        case 'f': scratch_.push_back('\f'); break;
        case 'n': scratch_.push_back('\n'); break;
        case 'r': scratch_.push_back('\r'); break;
        case 't': scratch_.push_back('\t'); break;
        case 'u': {
          uint32_t cp = 0;
          if (end_ - p_ < 4 || !hex4(p_, cp)) return false;
          p_ += 4;
          if (cp >= 0xDC00 && cp <= 0xDFFF) return false;  // a low surrogate first
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            uint32_t low = 0;
            if (end_ - p_ < 6 || p_[0] != '\\' || p_[1] != 'u' || !hex4(p_ + 2, low) || low < 0xDC00 || low > 0xDFFF) {
              return false;
            }
            p_ += 6;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          append_utf8(scratch_, cp);
          break;
        }
        default: return false;
      }
      const char* run = p_;
      p_ = plain_json_run_end(p_, end_);
      scratch_.append(run, static_cast<size_t>(p_ - run));
    }
    ++p_;
    out = std::string_view(scratch_.data() + from, scratch_.size() - from);
    return true;
  }

  // A number's text (the next value must be one); number_json checks its form.
  std::string_view number_token() {
    peek();
    const char* const begin = p_;
    while (p_ < end_ && (is_digit(*p_) || *p_ == '-' || *p_ == '+' || *p_ == '.' || *p_ == 'e' || *p_ == 'E')) ++p_;
    return std::string_view(begin, static_cast<size_t>(p_ - begin));
  }

  // true, false or null (the next value must be one of them).
  bool literal(Json& out) {
    peek();
    const size_t left = static_cast<size_t>(end_ - p_);
    if (left >= 4 && std::memcmp(p_, "true", 4) == 0) {
      out = true;
      p_ += 4;
    } else if (left >= 5 && std::memcmp(p_, "false", 5) == 0) {
      out = false;
      p_ += 5;
    } else if (left >= 4 && std::memcmp(p_, "null", 4) == 0) {
      out = nullptr;
      p_ += 4;
    } else {
      return false;
    }
    return true;
  }

  // The members of an object (the next value must be one): `on_field(key)` reads the member's value.
  template <class OnField>
  bool object(OnField&& on_field) {
    return elements(Kind::kObject, '}', [&] {
      std::string_view key;
      return string(key) && punct(':') && on_field(key);
    });
  }
  // The items of an array (the next value must be one): `on_item()` reads each.
  template <class OnItem>
  bool array(OnItem&& on_item) {
    return elements(Kind::kArray, ']', on_item);
  }
  // The elements of a container of `kind` up to its `close`, one `on_element()` each.
  template <class OnElement>
  bool elements(Kind kind, char close, OnElement&& on_element) {
    if (peek() != kind || ++depth_ > kMaxDepth) return false;
    ++p_;
    if (peek() == Kind::kBad && p_ < end_ && *p_ == close) {
      ++p_;
      --depth_;
      return true;
    }
    for (;;) {
      if (!on_element()) return false;
      if (punct(',')) continue;
      if (!punct(close)) return false;
      --depth_;
      return true;
    }
  }

 private:
  // Compact JSON has no white space between its tokens, so one test of the next byte usually settles it.
  void skip_space() {
    while (p_ < end_ && static_cast<unsigned char>(*p_) <= ' ' && is_space(*p_)) ++p_;
  }
  // The punctuation `c` next, after white space, taken.
  bool punct(char c) {
    skip_space();
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    return true;
  }

  const char* p_;
  const char* const end_;
  std::string& scratch_;
  size_t depth_ = 0;
};

// Converts a value into the JSON value the full parser gives; false on anything invalid or uncertain (a
// repeated key in an object, which that parser resolves by keeping the last value in the first place).
bool to_json_value(Scanner& s, Json& out);
// Reads a value the reader does not look at, validating it as the full parser would.
bool skip_value(Scanner& s);

// Longer texts take a buffer of their own for their decoded strings, released after the text, so that a
// thread does not keep the buffer of its largest line.
constexpr size_t kKeptScratchMaxText = 64u << 10;

// `scratch` as kept by the calling thread for a text of `size` bytes, or `own` for a longer one.
inline std::string& scratch_for(size_t size, std::string& kept, std::string& own) {
  return size > kKeptScratchMaxText ? own : kept;
}

}  // namespace json_scan

}  // namespace morvet
