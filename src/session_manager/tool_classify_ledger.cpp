// The audit-ledger feed of tool starts and ends.
#include "session_manager/tool_classify_ledger.hpp"

#include "permissions/tool_ledger.hpp"
#include "session_manager/tool_classify.hpp"

namespace morvet {

// Writes one audit-ledger record when a tool-call update marks a start or a first end, and nothing
// for other updates. tool_ledger_feed_for makes that choice and supplies the outcome; an empty
// tool name is recorded as "tool".
void feed_tool_ledger(const std::string& session_id, const std::optional<std::string>& project_path,
                      std::string_view tool_name, std::string_view status, const std::optional<std::string>& summary,
                      bool started, bool already_finished) {
  auto feed = tool_ledger_feed_for(status, started, already_finished);
  if (!feed) return;
  std::string_view name = tool_name.empty() ? std::string_view("tool") : tool_name;
  append_tool_ledger(
      record_tool_ledger_event(session_id, project_path, name, feed->event, std::nullopt, feed->outcome, summary));
}

}  // namespace morvet
