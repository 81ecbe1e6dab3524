// Git path unquoting, per-file diff sections and line counts.
#include "git/diff_text.hpp"

#include <optional>

#include "core/text_util.hpp"

namespace morvet {

namespace {

// Reads git's text output without running git. The splitter first brings line ends to one form,
// then gives each header line to the path reader, which tries the form with two equal sides, falls
// back to the last word, and unquotes the result. A section cut that way can go straight to the
// line counter, which relies on hunk markers to tell header lines from content. The functions
// share no state, and results own their bytes, so the input may go away after the call.
bool is_octal_digit(char c) { return c >= '0' && c <= '7'; }

// With a quote in the text, blanks split only outside quotes and the quotes are dropped; without
// one, whatever trim_unicode strips is a separator.
std::vector<std::string> header_words(std::string_view text) {
  std::vector<std::string> words;
  std::string cur;
  if (text.find('"') != std::string_view::npos) {
    bool inside = false;
    for (char c : text) {
      if (c == '"') {
        inside = !inside;
      } else if (c == ' ' && !inside) {
        if (!cur.empty()) words.push_back(std::move(cur));
        cur.clear();
      } else {
        cur += c;
      }
    }
    if (!cur.empty()) words.push_back(std::move(cur));
    return words;
  }
  size_t i = 0;
  while (i < text.size()) {
    std::string_view rest = text.substr(i);
    std::string_view trimmed = trim_unicode(rest);
    if (trimmed.empty()) break;
    // The trimmed view points into the same buffer, so the pointer difference is the number of
    // leading blank bytes.
    i += static_cast<size_t>(trimmed.data() - rest.data());
    size_t j = i;
    while (j < text.size() && trim_unicode(text.substr(j, utf8_char_len(text, j))).size() != 0) j += utf8_char_len(text, j);
    words.emplace_back(text.substr(i, j - i));
    i = j;
  }
  return words;
}

// Quotes go first because the side prefix sits inside them: "b/src/x.c" in quotes becomes src/x.c.
// One prefix is removed, so a real folder named a or b below it stays.
std::string strip_side_prefix(std::string_view w) {
  std::string s(trim_unicode(w));
  while (!s.empty() && s.front() == '"') s.erase(0, 1);
  while (!s.empty() && s.back() == '"') s.pop_back();
  if (starts_with(s, "a/") || starts_with(s, "b/")) s.erase(0, 2);
  return s;
}

// An unquoted header "a/X b/X" names X, blanks and all; the last word alone would cut it.
std::optional<std::string> symmetric_header_path(std::string_view text) {
  // "a/" and " b/" take five characters, so the rest must be two equal halves. For "a/x y b/x y"
  // (11 characters) n is 3, and both halves read "x y". A rename has different halves and goes on
  // to the word split.
  if (text.size() < 5 || (text.size() - 5) % 2 != 0 || !starts_with(text, "a/")) return std::nullopt;
  const size_t n = (text.size() - 5) / 2;
  std::string_view left = text.substr(2, n);
  if (text.substr(2 + n, 3) != " b/" || text.substr(5 + n) != left) return std::nullopt;
  return std::string(left);
}

// The header must start with the 11 characters of "diff --git "; a shorter view would make substr
// throw. An empty result means no path could be read.
std::string header_path(std::string_view header) {
  std::string_view text = trim_unicode(header.substr(11));
  if (text.empty()) return {};
  if (text.find('"') == std::string_view::npos) {
    if (auto sym = symmetric_header_path(text)) return unquote_git_path(*sym);
  }
  auto words = header_words(text);
  if (words.empty()) return {};
  return unquote_git_path(strip_side_prefix(words.back()));
}

}  // namespace

std::string unquote_git_path(std::string_view text) {
  std::string_view s = trim_unicode(text);
  if (s.empty()) return {};
  if (s.size() >= 2 && s.front() == s.back() && (s.front() == '"' || s.front() == '\'')) s = s.substr(1, s.size() - 2);
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  if (s.empty()) return {};
  std::string bytes;
  bytes.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // A backslash with nothing after it is copied as it is, and the last pass turns it into a
    // slash.
    if (s[i] != '\\' || i + 1 >= s.size()) {
      bytes += s[i];
      continue;
    }
    char n = s[i + 1];
    if (is_octal_digit(n)) {
      unsigned value = 0;
      size_t j = i + 1;
      // Takes up to three octal digits as one byte: \303 is 3*64 + 0*8 + 3 = 195.
      for (int k = 0; k < 3 && j < s.size() && is_octal_digit(s[j]); ++k, ++j) value = value * 8 + (s[j] - '0');
      bytes += static_cast<char>(value % 256);
      // Stops on the last digit, since the loop's own increment steps past it.
      i = j - 1;
    } else if (n == 'n' || n == 'r' || n == 't') {
      bytes += n == 'n' ? '\n' : (n == 'r' ? '\r' : '\t');
      ++i;
    } else if (n == '\\' || n == '"' || n == '\'') {
      bytes += n;
      ++i;
    } else {
      bytes += '\\';
      bytes += n;
      ++i;
    }
  }
  // Decoding waits until all bytes are collected, because one character may span several escapes:
  // \303\251 is a single "é".
  std::string out = utf8_lossy(bytes);
  for (auto& c : out) {
    if (c == '\\') c = '/';
  }
  return out;
}

std::vector<DiffSection> split_diff_by_file(std::string_view diff) {
  std::string text;
  text.reserve(diff.size());
  // CR LF and a lone CR each become one line feed, so the search below needs to look for '\n'
  // only.
  for (size_t i = 0; i < diff.size(); ++i) {
    if (diff[i] == '\r') {
      text += '\n';
      if (i + 1 < diff.size() && diff[i + 1] == '\n') ++i;
    } else {
      text += diff[i];
    }
  }
  std::vector<DiffSection> out;
  if (trim_unicode(text).empty()) return out;
  std::optional<DiffSection> cur;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string_view line = std::string_view(text).substr(pos, end - pos);
    pos = end + 1;
    if (line.size() > 10 && starts_with(line, "diff --git ")) {
      if (cur) out.push_back(std::move(*cur));
      cur.reset();
      std::string path = header_path(line);
      // When no path can be read, cur stays empty and the lines up to the next header are dropped,
      // as are lines before the first header.
      if (!path.empty()) cur = DiffSection{std::move(path), std::string(line) + "\n"};
    } else if (cur) {
      cur->text.append(line);
      // Each stored line gets a line feed, even a last one that had none in the input.
      cur->text += '\n';
    }
  }
  // No header follows the last section, so it is stored here.
  if (cur) out.push_back(std::move(*cur));
  return out;
}

DiffLineCounts count_diff_lines(std::string_view section) {
  DiffLineCounts counts;
  bool in_hunk = false;
  for (std::string_view line : text_lines(section)) {
    if (line.empty()) continue;
    // Leaving the hunk state here keeps the next file's "---" and "+++" lines out of the counts
    // when the text holds more than one file.
    if (line.size() >= 5 && starts_with(line, "diff ")) {
      in_hunk = false;
      continue;
    }
    if (starts_with(line, "@@")) {
      in_hunk = true;
      continue;
    }
    // Before the first hunk "---"/"+++" are the file header; inside a hunk "+++x" is the added line "++x".
    if (!in_hunk) continue;
    if (line.front() == '+') ++counts.added;
    if (line.front() == '-') ++counts.removed;
  }
  return counts;
}

std::string numstat_new_path(std::string_view text) {
  std::string s(text);
  const size_t open = s.find('{');
  const size_t arrow = s.find(" => ");
  if (arrow == std::string::npos) return s;
  // A brace before the arrow marks the short form. In "src/{old => new}/a.c" open is 4, arrow 8
  // and close 15, so three characters from 12 are taken, giving src/new/a.c.
  if (open != std::string::npos && open < arrow) {
    const size_t close = s.find('}', arrow);
    if (close == std::string::npos) return s;
    std::string out = s.substr(0, open) + s.substr(arrow + 4, close - arrow - 4) + s.substr(close + 1);
    // "{a => }/x" leaves a doubled slash behind.
    for (size_t d; (d = out.find("//")) != std::string::npos;) out.erase(d, 1);
    // With the brace at the very start, an empty new side leaves a leading slash instead: "/x"
    // becomes "x".
    if (starts_with(out, "/")) out.erase(0, 1);
    return out;
  }
  return s.substr(arrow + 4);
}

}  // namespace morvet
