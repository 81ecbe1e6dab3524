// The audit-ledger feed of tool starts and ends.
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace morvet {

// Writes at most one ledger entry for a tool-call update (see tool_ledger_feed_for).
void feed_tool_ledger(const std::string& session_id, const std::optional<std::string>& project_path,
                      std::string_view tool_name, std::string_view status, const std::optional<std::string>& summary,
                      bool started, bool already_finished);

}  // namespace morvet
