// The reader of the agent CLI's line-per-event JSON output in a headless turn: answer text, session id,
// errors, context usage and compaction.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "remote_im/scope_bindings.hpp"

namespace morvet {

struct AgentOutputAccumulator {
  std::string answer;
  std::optional<std::string> session_id;
  std::optional<std::string> error;
  std::optional<ContextUsageSnapshot> usage;
  std::optional<ContextCompactSnapshot> compact;
};

// One line of standard output (without its line break). Text that is not JSON becomes answer text.
void apply_output_line(std::string_view line, AgentOutputAccumulator& acc);

// Looks for usage figures and a compaction in `value` and its nested objects (keys in ascending order);
// the last one found in that depth-first order fills its slot.
void scan_usage_and_compaction(const SortedJson& value, std::optional<ContextUsageSnapshot>& usage,
                               std::optional<ContextCompactSnapshot>& compact);

}  // namespace morvet
