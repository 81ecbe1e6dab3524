// What the live and background handling derive from one tool-call event, and its journal line.
#pragma once
#include <optional>
#include <string>

#include "acp/events.hpp"
#include "core/json.hpp"
#include "session_manager/session_core.hpp"
#include "session_manager/tool_normalize.hpp"

namespace morvet {

struct ToolCardValues {
  std::string title_shown;
  std::string kind_shown;
  std::string name_shown;
  std::optional<std::string> path;
  std::optional<std::string> detail;
  std::optional<std::string> input;
};

// The card's values after the identity map was asked (and, when `record`, first told) about the call.
ToolCardValues derive_tool_card(SessionCore& m, const std::string& session_id, const AcpEvent::ToolCall& tc,
                                const std::optional<std::string>& media_path, bool record);
// The ledger's tool name for the event: its kind, else its title, else "tool".
std::string ledger_tool_name(const AcpEvent::ToolCall& tc);
// "tool_step|..." row for a finished call (completed, failed, cancelled, error) in the entry's journal, in
// the order of its turn (save_step_row); a longer row replaces an earlier one only when it is more
// informative. With `lend`, a save lent to the chat's writer is left there to start once the caller has let the
// lock go (start_lent_save). The caller holds the entry's table lock.
void journal_tool_step(SessionEntry& e, const AppHandle& app, const AcpEvent::ToolCall& tc, const ToolCardValues& v,
                       std::shared_ptr<LentSave>* lend = nullptr);
// Records a permission request that the policy or the automatic reviewer decided without asking;
// `decision` is "auto_allow", "auto_review_allow" or "auto_deny".
void ledger_automatic_decision(const std::string& session_id, const std::optional<std::string>& project,
                               const std::string& tool, const std::string& decision, const std::string& summary);
// The `session://tool` payload; `live` adds the edit texts.
Json tool_event_payload(const std::string& session_id, const AcpEvent::ToolCall& tc, const ToolCardValues& v,
                        const EditTexts* edits);

}  // namespace morvet
