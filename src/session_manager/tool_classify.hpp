// Tool-call kind words, short summaries and which ledger event a tool-call update calls for.
#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace morvet {

inline constexpr size_t kToolTitleChars = 240;
inline constexpr size_t kToolInputChars = 400;

// "web_fetch", "web_search", "search_tool", "use_tool", or the kind trimmed (possibly empty).
std::string classify_tool_kind(std::string_view kind, std::string_view title);

// Runs of Unicode white space become one blank (none at the ends); then the first `max_chars` characters.
std::string compact_text(std::string_view text, size_t max_chars);

// The summary of a tool call for the ledger and the card's title.
std::string ledger_tool_summary(std::string_view title, std::string_view tool_word, const std::optional<std::string>& detail,
                                const std::optional<std::string>& path);

// The ledger event a tool-call update calls for: "tool_start", "tool_end" or none; `outcome` is set for an end.
struct ToolLedgerFeed {
  std::string event;
  std::optional<std::string> outcome;
};
std::optional<ToolLedgerFeed> tool_ledger_feed_for(std::string_view status, bool started, bool already_finished);

}  // namespace morvet
