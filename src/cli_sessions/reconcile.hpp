// Bringing what a session's journal missed (assistant text, tool steps, prompt attachments) back from
// the agent CLI's own record of the same conversation.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.hpp"
#include "stores/chat_journal_door.hpp"
#include "stores/message_journal.hpp"

namespace morvet {

// Adds and completes journal rows from the CLI session folder; never removes or reorders a row and never
// adds a user prompt. The number of changes (0: nothing written), or "CLI session dir not found for {}"
// or the journal write's error. The write goes through the chat's journal door.
Result<uint32_t> reconcile_journal_from_cli_session(const ChatJournalDoor& journal, std::string_view session_id,
                                                    std::string_view agent_session_id,
                                                    const std::optional<std::string>& project_path,
                                                    std::string_view session_data_mode);

// The reconciliation for a session of the index that holds an agent session (its project's folder as the
// hint, the current session data mode); does nothing otherwise and ignores every failure.
void reconcile_linked_session_journal(const ChatJournalDoor& journal, std::string_view session_id);

// A prompt's "@<path>" lines as attachments (each path once) and the remaining text.
std::pair<std::string, std::vector<MessageAttachmentStored>> split_prompt_attachments(std::string_view text);
// The prompt's text without its attachment lines, trimmed.
std::string normalize_prompt_text(std::string_view text);

}  // namespace morvet
