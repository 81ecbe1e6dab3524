// Session titles: placeholders, the provisional title from the first message, and reading a title the agent CLI wrote.
#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/locale.hpp"
#include "core/result.hpp"
#include "stores/sessions_index.hpp"

namespace morvet {

inline constexpr size_t kProvisionalTitleChars = 28;
inline constexpr size_t kGeneratedTitleChars = 32;
inline constexpr size_t kTitleAnswerMaxBytes = 120;
inline constexpr size_t kTitleSnippetChars = 400;

bool is_placeholder_title(std::string_view title);
// At most n characters; a longer text keeps n - 1 and ends with "…".
std::string truncate_with_ellipsis(std::string_view text, size_t n);
// The first non-blank line, its white space collapsed, cut to 28 characters; "Chat" when there is none.
std::string fallback_session_title(std::string_view message);

bool is_cli_noise_line(std::string_view line);
// The title in the agent CLI's standard output, or none.
std::optional<std::string> parse_title_answer(std::string_view output);

// The fixed request in the interface language followed by the message's first 400 characters.
std::string title_prompt(UiLocale locale, std::string_view message);
// The agent CLI's arguments for one headless title run.
std::vector<std::string> title_cli_args(const std::string& prompt);

// Stores a trimmed, non-empty title in the index ("title empty", "session not found").
Result<SessionMeta> rename_session_in_index(const std::string& session_id, std::string_view title);
// Gives a session that still has a placeholder title its provisional title.
Result<SessionMeta> title_session_from_prompt(const std::string& session_id, std::string_view message);

}  // namespace morvet
