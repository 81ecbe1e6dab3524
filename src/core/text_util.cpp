// Small text helpers shared across modules.
#include "core/text_util.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>

namespace morvet {

// Trims, measures, cuts, checks, repairs, splits and recases text held as bytes, keeping no state
// between calls. White space goes through leading_space_len, which trim_unicode asks again and
// again at both ends. UTF-8 is read in two ways: utf8_sequence_at is strict and serves
// is_valid_utf8 and utf8_lossy, while char_len checks only the shape of a sequence and serves the
// counting functions. Functions that return a string_view point into the caller's bytes, so that
// text must outlive the result.
size_t leading_space_len(std::string_view s) {
  if (s.empty()) return 0;
  unsigned char c = static_cast<unsigned char>(s[0]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  if (s.size() >= 2 && c == 0xC2 && (static_cast<unsigned char>(s[1]) == 0x85 || static_cast<unsigned char>(s[1]) == 0xA0))
    return 2;
  if (s.size() >= 3) {
    unsigned char b1 = static_cast<unsigned char>(s[1]);
    unsigned char b2 = static_cast<unsigned char>(s[2]);
    if (c == 0xE1 && b1 == 0x9A && b2 == 0x80) return 3;
    if (c == 0xE2 && b1 == 0x80 && (b2 <= 0x8A || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF)) return 3;
    if (c == 0xE2 && b1 == 0x81 && b2 == 0x9F) return 3;
    if (c == 0xE3 && b1 == 0x80 && b2 == 0x80) return 3;
  }
  return 0;
}

namespace {

size_t trailing_space_len(std::string_view s) {
  if (s.empty()) return 0;
  // Tries each possible tail as a whole character: for "a" and U+00A0 (C2 A0), the tail A0 alone
  // gives 0, then C2 A0 gives 2.
  for (size_t len : {1u, 2u, 3u}) {
    if (s.size() >= len && leading_space_len(s.substr(s.size() - len)) == len) return len;
  }
  return 0;
}

}  // namespace

namespace {

// A byte that is no white space and starts no sequence of it: an ASCII character other than a space or
// a control. Every white space trim_unicode knows ends in a byte of it or in a continuation byte.
bool is_plain_ascii(char c) { return static_cast<unsigned char>(c) > 0x20 && static_cast<unsigned char>(c) < 0x80; }

}  // namespace

std::string_view trim_unicode(std::string_view s) {
  // Most text has nothing to trim: the line passes over a large file trim every line.
  if (!s.empty() && is_plain_ascii(s.front()) && is_plain_ascii(s.back())) return s;
  while (size_t n = leading_space_len(s)) s.remove_prefix(n);
  while (size_t n = trailing_space_len(s)) s.remove_suffix(n);
  // Text of white space alone is emptied by the first loop, and the second then ends at once.
  return s;
}

std::string trimmed(std::string_view s) { return std::string(trim_unicode(s)); }

// The cast to unsigned char is needed because isspace is undefined for negative values, which
// bytes from 0x80 up have where char is signed.
std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

namespace {

// The length of the well-formed UTF-8 sequence at `i` (no overlong forms, surrogates or values past
// U+10FFFF), or 0; then `broken` is how many bytes belong to the bad sequence (at least 1).
size_t utf8_sequence_at(std::string_view s, size_t i, size_t& broken) {
  // `i` must be below the size, since the byte is read unchecked.
  const unsigned char c = static_cast<unsigned char>(s[i]);
  broken = 1;
  if (c < 0x80) return 1;
  size_t len = 0;
  uint32_t cp = 0;
  if ((c & 0xE0) == 0xC0) {
    len = 2;
    cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3;
    cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4;
    cp = c & 0x07;
  }
  // A stray continuation byte or a lead from 0xF8 up leaves `len` at 0. The bound is checked
  // before the loop reads ahead, and a sequence cut off by the end keeps `broken` at 1.
  if (len == 0 || i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    const unsigned char cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) {
      // The k bytes before the wrong one form the bad sequence: E2 82 41 gives 2, so utf8_lossy
      // writes one U+FFFD and goes on at 41.
      broken = k;
      return 0;
    }
    cp = (cp << 6) | (cc & 0x3F);
  }
  // The shape alone is not enough: C0 AF decodes to 0x2F, which fits in one byte, and ED A0 80 to
  // the surrogate 0xD800.
  if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
      (cp >= 0xD800 && cp <= 0xDFFF))
    return 0;
  return len;
}

}  // namespace

namespace {

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Byte length of the character starting at i (1 for a stray byte).
size_t char_len(std::string_view s, size_t i) {
  const unsigned char c = static_cast<unsigned char>(s[i]);
  // Looser than utf8_sequence_at: ED A0 80 counts as one character of three bytes here. The result
  // is at least 1, so loops that step by it reach the end.
  const size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
  if (i + len > s.size()) return 1;
  for (size_t k = 1; k < len; ++k) {
    if (!is_continuation(static_cast<unsigned char>(s[i + k]))) return 1;
  }
  return len;
}

}  // namespace

size_t utf8_char_len(std::string_view text, size_t i) { return char_len(text, i); }

size_t utf8_char_count(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); i += char_len(s, i)) ++n;
  return n;
}

std::string utf8_first_chars(std::string_view text, size_t count) {
  size_t i = 0;
  for (size_t n = 0; n < count && i < text.size(); ++n) i += char_len(text, i);
  return std::string(text.substr(0, i));
}

std::string utf8_last_chars(std::string_view text, size_t count) {
  const size_t total = utf8_char_count(text);
  size_t i = 0;
  // Skips from the front: with 5 characters and a count of 2 it steps over 3. The comparison comes
  // first because the unsigned difference would wrap when `count` is larger.
  for (size_t skip = total > count ? total - count : 0; skip > 0 && i < text.size(); --skip) i += char_len(text, i);
  return std::string(text.substr(i));
}

std::string_view utf8_cut_bytes(std::string_view text, size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  // text[cut] is the first byte dropped, and exists because the text is longer than the limit. For
  // 61 E2 82 AC cut at 3, it steps back over AC and 82 to the lead E2, leaving only 61.
  size_t cut = max_bytes;
  while (cut > 0 && is_continuation(static_cast<unsigned char>(text[cut]))) --cut;
  return text.substr(0, cut);
}

// Not an exact inverse of text_lines: "a" and an empty line join to "a" with a line feed, which
// reads back as one line.
std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out.push_back('\n');
    out += lines[i];
  }
  return out;
}

std::vector<std::string_view> text_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t i = 0;
  while (i < text.size()) {
    const size_t j = text.find('\n', i);
    // A last line without a line feed is taken as it is, a carriage return at its end included.
    if (j == std::string_view::npos) {
      lines.push_back(text.substr(i));
      break;
    }
    std::string_view line = text.substr(i, j - i);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    // After a final line feed this equals the size, so the loop ends without adding an empty line.
    i = j + 1;
  }
  return lines;
}

size_t encode_utf8(uint32_t cp, char* out) {
  if (cp < 0x80) {
    out[0] = static_cast<char>(cp);
    return 1;
  }
  if (cp < 0x800) {
    out[0] = static_cast<char>(0xC0 | (cp >> 6));
    out[1] = static_cast<char>(0x80 | (cp & 0x3F));
    return 2;
  }
  // U+20AC takes this branch: 0x20AC splits into 2, 0x02 and 0x2C, giving E2 82 AC.
  if (cp < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (cp >> 12));
    out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (cp & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (cp >> 18));
  out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (cp & 0x3F));
  return 4;
}

void append_utf8(std::string& out, uint32_t cp) {
  char bytes[4];
  // The call in the argument fills `bytes` before append reads it.
  out.append(bytes, encode_utf8(cp, bytes));
}

bool is_valid_utf8(std::string_view s) {
  for (size_t i = 0, broken = 0; i < s.size();) {
    // Runs of ASCII, eight bytes at a time: a large file is checked on each read.
    while (i + 8 <= s.size()) {
      uint64_t word;
      // Copied rather than read through a cast pointer, as the position may not be aligned for a
      // 64-bit word.
      std::memcpy(&word, s.data() + i, sizeof word);
      // The mask picks the top bit of each byte, so byte order does not matter. On a hit `i` stays
      // at the start of the word, and the strict check below walks its bytes.
      if (word & 0x8080808080808080ULL) break;
      i += 8;
    }
    // The fast loop can stop exactly at the end, where utf8_sequence_at would read past the text.
    if (i >= s.size()) break;
    const size_t len = utf8_sequence_at(s, i, broken);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0, broken = 0; i < s.size();) {
    if (const size_t len = utf8_sequence_at(s, i, broken)) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      out.append("\xEF\xBF\xBD");
      // Skip the lead byte and any continuation bytes that belonged to the broken sequence.
      i += broken;
    }
  }
  return out;
}

// Paths that differ only in invalid bytes can give the same text, so it cannot stand in for the
// path itself.
std::string path_text(const std::filesystem::path& p) { return utf8_lossy(p.native()); }

std::string normalize_path_text(std::string_view text) {
  std::string out(text);
  // Done before the trimming so that trailing backslashes go too: "a\b\" becomes "a/b".
  std::replace(out.begin(), out.end(), '\\', '/');
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

bool is_visible_ascii_or_tab(std::string_view s) {
  for (unsigned char c : s) {
    // Bytes from 0x80 up fail the upper limit because `c` is unsigned; DEL (0x7F) fails it too.
    // Empty text passes.
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  }
  return true;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The result has as many bytes as the input, since each branch writes as many as it reads.
std::string unicode_lower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(std::tolower(c)));
      ++i;
      continue;
    }
    // Two-byte letters: Latin-1 (U+00C0..U+00DE), Greek (U+0391..U+03AB), Cyrillic (U+0410..U+042F, U+0400..U+040F).
    if ((c & 0xE0) == 0xC0 && i + 1 < s.size()) {
      uint32_t cp = ((c & 0x1F) << 6) | (static_cast<unsigned char>(s[i + 1]) & 0x3F);
      uint32_t lower = cp;
      // U+00D7 is the multiplication sign and U+03A2 is unassigned, so neither is shifted.
      if ((cp >= 0xC0 && cp <= 0xDE && cp != 0xD7) || (cp >= 0x391 && cp <= 0x3AB && cp != 0x3A2) ||
          (cp >= 0x410 && cp <= 0x42F)) {
        lower = cp + 0x20;
      } else if (cp >= 0x400 && cp <= 0x40F) {
        lower = cp + 0x50;
      } else if (cp >= 0x100 && cp <= 0x17F && cp % 2 == 0 && cp != 0x130 && cp != 0x138) {
        lower = cp + 1;
      }
      // Both bytes are rebuilt because the lead can change: U+042F (D0 AF) becomes U+044F (D1 8F).
      out.push_back(static_cast<char>(0xC0 | (lower >> 6)));
      out.push_back(static_cast<char>(0x80 | (lower & 0x3F)));
      i += 2;
      continue;
    }
    // Longer sequences are copied byte by byte; neither their leads nor their continuation bytes
    // match the two-byte test.
    out.push_back(static_cast<char>(c));
    ++i;
  }
  return out;
}

// substr clamps the length, so a prefix longer than the text compares unequal.
bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }
bool ends_with(std::string_view s, std::string_view suffix) {
  // The size test must come first, or the subtraction would wrap.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// An empty needle matches any text, while an empty list matches none.
bool contains_any_of(std::string_view text, std::initializer_list<std::string_view> needles) {
  return std::any_of(needles.begin(), needles.end(),
                     [&](std::string_view n) { return text.find(n) != std::string_view::npos; });
}

std::string html_escape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    // One pass over the input, so the "&" of a written reference is not escaped again.
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

}  // namespace morvet
