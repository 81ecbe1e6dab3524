// Secret masking of agent output and memory text, and the order of memory file entries.
#pragma once
#include <span>
#include <string>
#include <string_view>

namespace morvet {

inline constexpr const char* kSecretMarker = "[REDACTED]";

// Every occurrence of every prefix (in order, each searched in the text the earlier ones left) followed
// by 12 or more token characters (ASCII letters, digits, '-', '.', '_') becomes the prefix and the marker.
std::string mask_token_prefixes(std::string_view line, std::span<const std::string_view> prefixes);

// One line: a line naming a secret key and holding '=' or ':' is cut after the first of them and ends in
// " [REDACTED]"; otherwise vendor tokens are masked.
std::string redact_secret_text(std::string_view line);
// Each line masked, joined by line feeds, no final line feed.
std::string redact_secret_lines(std::string_view text);
// Memory previews and snippets: each line masked and joined (leading lines that come out empty are gone);
// when that changed nothing, the whole text is masked once more as one line, so a secret's key on one
// line still masks the value on the next.
std::string redact_memory_text(std::string_view text);

// Text around a match at byte `match_start` of `text`: up to 48 characters before (an ellipsis when more),
// the match (`match_bytes` long, widened to whole characters), up to 64 after, runs of white space made one
// space, at most 160 characters.
std::string build_match_snippet(std::string_view text, size_t match_start, size_t match_bytes);

// What the memory listing sorts by.
struct MemoryEntryOrderKey {
  std::string_view kind;
  std::string_view relative_path;
  bool matched = false;
};
// Matched first; then by kind (global, workspace, session, index, others); then by path ignoring ASCII case.
bool memory_entry_precedes(const MemoryEntryOrderKey& a, const MemoryEntryOrderKey& b);

}  // namespace morvet
