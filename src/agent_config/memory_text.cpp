// Secret masking of agent output and memory text, and the order of memory file entries.
#include "agent_config/memory_text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "core/text_util.hpp"

namespace morvet {

namespace {

// Masks secrets in text, cuts snippets around a search match and orders memory entries.
// redact_secret_text is the core: it blanks what follows the first "=" or ":" on a line that holds
// a secret's key word, and otherwise passes the line to mask_token_prefixes, which blanks long
// tokens after known prefixes. The line and memory versions apply it over whole texts. The
// functions keep no state and work on UTF-8 bytes, stepping over whole characters where text is
// cut.
bool is_token_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

// Looked up in a lower-cased copy of the line, so entries must be in lower case. The prefixes
// below are compared with the line as it stands, so their case counts.
constexpr std::string_view kMemorySecretKeys[] = {
    "api_key", "apikey",     "api-key",     "secret",     "password",      "passwd",      "token",         "authorization",
    "bearer",  "private_key", "private-key", "access_key", "secret_key",   "client_secret", "zod_api_key", "openai_api_key"};
constexpr std::string_view kMemoryTokenPrefixes[] = {"sk-",   "sk_",   "rk-",   "morvet-", "ghp_", "gho_", "ghu_",
                                                     "ghs_",  "ghr_",  "xoxb-", "xoxp-",   "AKIA", "ASIA"};

bool is_utf8_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Runs of white space (Unicode) become one space; none at either end.
std::string collapse_spaces(std::string_view text) {
  std::string out;
  bool pending = false;
  size_t i = 0;
  while (i < text.size()) {
    const size_t len = utf8_char_len(text, i);
    const std::string_view ch = text.substr(i, len);
    i += len;
    if (trim_unicode(ch).empty()) {
      // White space before the first character sets nothing, and a pending space at the end is
      // never written.
      pending = !out.empty();
      continue;
    }
    if (pending) out.push_back(' ');
    pending = false;
    out.append(ch);
  }
  return out;
}

constexpr size_t kSnippetMaxChars = 160;
constexpr size_t kSnippetBeforeChars = 48;
constexpr size_t kSnippetAfterChars = 64;
constexpr const char* kEllipsis = "\xE2\x80\xA6";

int kind_rank(std::string_view kind) {
  constexpr std::string_view kinds[] = {"global", "workspace", "session", "index"};
  for (int i = 0; i < 4; ++i) {
    if (kind == kinds[i]) return i;
  }
  // "other" and unknown kinds sort last. The loop bound and this rank must grow with the list.
  return 4;
}

}  // namespace

// Keeps the prefix and replaces the run after it when that has 12 or more token characters, so
// "sk-abc" stays. Prefixes must not be empty: on a short run the search would find the same place
// forever.
std::string mask_token_prefixes(std::string_view line, std::span<const std::string_view> prefixes) {
  std::string s(line);
  for (std::string_view prefix : prefixes) {
    size_t pos = s.find(prefix);
    while (pos != std::string::npos) {
      const size_t start = pos + prefix.size();
      size_t end = start;
      while (end < s.size() && is_token_char(s[end])) ++end;
      if (end - start >= 12) {
        s.replace(start, end - start, kSecretMarker);
        // Goes on behind the marker, so the inserted text is not searched again for this prefix.
        pos = s.find(prefix, start + std::string_view(kSecretMarker).size());
      } else {
        pos = s.find(prefix, start);
      }
    }
  }
  return s;
}

std::string redact_secret_text(std::string_view line) {
  const std::string lower = ascii_lower(line);
  const size_t sep = line.find_first_of("=:");
  if (sep != std::string_view::npos) {
    for (std::string_view k : kMemorySecretKeys) {
      // The key word may stand on either side of the sign: "note: my password" keeps only "note:"
      // before the marker.
      if (lower.find(k) != std::string::npos) return fmt::format("{} {}", line.substr(0, sep + 1), kSecretMarker);
    }
  }
  return mask_token_prefixes(line, kMemoryTokenPrefixes);
}

// Each line is judged alone here, without the second look at the whole text that
// redact_memory_text takes.
std::string redact_secret_lines(std::string_view text) {
  std::vector<std::string> out;
  for (std::string_view line : text_lines(text)) out.push_back(redact_secret_text(line));
  return join_lines(out);
}

std::string redact_memory_text(std::string_view text) {
  std::string joined;
  for (std::string_view line : text_lines(text)) {
    if (!joined.empty()) joined.push_back('\n');
    joined += redact_secret_text(line);
  }
  // When no line changed, the text is judged once more as one piece. "password\nx: 1" has its key
  // word and its colon on different lines, and only this pass masks what follows the colon.
  if (joined == text) return redact_secret_text(text);
  return joined;
}

// A strict order, as stable_sort requires: equal keys give false both ways and keep their listing
// order.
bool memory_entry_precedes(const MemoryEntryOrderKey& a, const MemoryEntryOrderKey& b) {
  if (a.matched != b.matched) return a.matched;
  const int ra = kind_rank(a.kind), rb = kind_rank(b.kind);
  if (ra != rb) return ra < rb;
  return ascii_lower(a.relative_path) < ascii_lower(b.relative_path);
}

// match_start is a byte offset, and query_chars is added to it as bytes; memory_search_task passes
// needle.size(). Both ends are widened to whole characters.
std::string build_match_snippet(std::string_view text, size_t match_start, size_t query_chars) {
  size_t start = std::min(match_start, text.size());
  while (start > 0 && start < text.size() && is_utf8_continuation(text[start])) --start;
  size_t end = std::min(match_start + query_chars, text.size());
  while (end < text.size() && is_utf8_continuation(text[end])) ++end;

  // The 48 characters before the match, found by walking back rather than counting the whole prefix.
  size_t before_begin = start;
  size_t before_chars = 0;
  // Walks up to 49 characters back; reaching the 49th proves that text is left out and an ellipsis
  // is due.
  while (before_begin > 0 && before_chars <= kSnippetBeforeChars) {
    --before_begin;
    while (before_begin > 0 && is_utf8_continuation(text[before_begin])) --before_begin;
    ++before_chars;
  }
  std::string out;
  if (before_chars > kSnippetBeforeChars) {
    size_t keep = before_begin;
    keep += utf8_char_len(text, keep);  // drop the 49th character back
    out = kEllipsis;
    out.append(text.substr(keep, start - keep));
  } else {
    out.append(text.substr(0, start));
  }
  out.append(text.substr(start, end - start));

  const size_t written = utf8_char_count(out);
  // With 49 characters before (ellipsis included) and a match of 60, 109 are written, so 51 may
  // follow instead of 64.
  const size_t allowed = written >= kSnippetMaxChars ? 0 : std::min(kSnippetAfterChars, kSnippetMaxChars - written);
  const std::string_view after = text.substr(end);
  size_t pos = 0;
  size_t taken = 0;
  while (pos < after.size() && taken < allowed) {
    pos += utf8_char_len(after, pos);
    ++taken;
  }
  out.append(after.substr(0, pos));
  if (pos < after.size()) out += kEllipsis;

  out = collapse_spaces(out);
  // The closing ellipsis can bring that example to 161; it is then cut to 159 characters plus an
  // ellipsis.
  if (utf8_char_count(out) > kSnippetMaxChars) out = utf8_first_chars(out, kSnippetMaxChars - 1) + kEllipsis;
  return out;
}

}  // namespace morvet
