// The text prepended to a prompt: the prior-conversation transcript after a restart and the session-lookup hint.
#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morvet {

// One journal row as the transcript reads it.
struct TranscriptRow {
  std::string_view role;
  std::string_view content;
  bool is_error = false;
};

inline constexpr size_t kPriorContextRows = 16;
inline constexpr size_t kPriorContextBodyLimit = 2000;
inline constexpr size_t kPriorContextBodyKeep = 1960;
inline constexpr size_t kPriorContextRowsBudget = 14000;

extern const std::string_view kPriorContextHeader;
extern const std::string_view kPriorContextTail;

// Whether the transcript takes a row: a user or assistant one with content.
bool prior_context_takes(std::string_view role, std::string_view content);

// The transcript of the newest user and assistant rows (file order in, oldest first out); none when
// the journal holds no such row with content.
std::optional<std::string> build_prior_context_transcript(const std::vector<TranscriptRow>& journal);

// True when the text holds a UUID and one of the session-lookup keywords.
bool wants_session_lookup_hint(std::string_view text);

// The session-lookup hint, naming the journal and agent-home folders under the given application home.
std::string session_lookup_hint(std::string_view app_home);

// The first UUID-shaped 36-character window of the text, if any.
std::optional<std::string_view> find_uuid_in_text(std::string_view text);

}  // namespace morvet
