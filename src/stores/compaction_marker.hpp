// The journal text that marks a context compaction, for live sessions and remote turns alike.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace morvet {

// "context_compact|<manual|auto>[|tokens:B->A | tokens_after:A | tokens_before:B][|note:<trimmed>]",
// then "\n" and the trimmed preview when there is one. Only the exact trigger "manual" is manual.
std::string compaction_marker_content(std::string_view trigger, std::optional<uint64_t> tokens_before,
                                      std::optional<uint64_t> tokens_after, const std::optional<std::string>& note,
                                      const std::optional<std::string>& summary_preview);

}  // namespace morvet
