// The workbench session that mirrors a chat scope: finding or creating it, recording each exchange and
// compaction in its journal, and telling the front-end.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/event_emitter.hpp"
#include "remote_im/scope_bindings.hpp"
#include "stores/chat_journal_door.hpp"
#include "stores/message_journal.hpp"

namespace morvet {

// The App session of a local id, else the first session carrying the agent session id.
std::optional<std::string> find_app_session(const std::string& local_id, const std::optional<std::string>& agent_id);
// The first line, trimmed, at most 48 characters; "Remote IM · <channel>" when that is empty.
std::string remote_session_title(std::string_view text, std::string_view channel);
// Finds or creates the binding's App session, keeps its record current and points the binding at it.
std::optional<std::string> ensure_app_session(ScopeBinding& binding, std::string_view text, std::string_view channel);
// Journals "[Remote IM · <channel>]\n<text>" and the reply through the chat's journal door, then emits
// "session://index_changed".
void append_turn_messages(const ChatJournalDoor& journal, const std::string& session_id, std::string_view channel,
                          std::string_view text, const std::string& reply, bool is_error,
                          platform::EventEmitter* events);
// Journals the compaction marker of the binding's App session through the chat's journal door and emits its
// events; the marker's id.
std::optional<std::string> append_compact_marker(const ChatJournalDoor& journal, const ScopeBinding& binding,
                                                 const ContextCompactSnapshot& compact, platform::EventEmitter* events);
// About a quarter of the characters of the transcript's text, leaving out tool rows and markers.
uint64_t estimate_transcript_tokens(const std::vector<ChatMessageStored>& messages);
// "session://index_changed" with the id and the source "remote_im".
void emit_remote_index_changed(platform::EventEmitter* events, const std::string& session_id);

}  // namespace morvet
