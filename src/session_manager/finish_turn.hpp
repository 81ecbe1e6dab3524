// The one place a turn ends: deferred stop reasons, orphan tool calls, empty runs.
#pragma once
#include <chrono>
#include <optional>
#include <string>

#include "acp/events.hpp"
#include "session_manager/session_core.hpp"

namespace morvet {

// What an empty run reports: the turn ended with no assistant text and no tool call.
struct EmptyRunInfo {
  std::string session_id;
  std::string stop_reason;
  std::string mode;
};

struct TurnFinish {
  enum class Kind { NotFinished, Finished, FinishedEmpty };
  Kind kind = Kind::NotFinished;
  std::optional<EmptyRunInfo> empty_run;  // set for FinishedEmpty
  bool finished() const { return kind != Kind::NotFinished; }
};

// An open tool call without a running update for this long counts as orphaned.
inline constexpr std::chrono::seconds kOrphanToolAge{90};

// Ends the turn when a stop reason is pending and nothing holds it any more. The caller holds the
// lock of the table that holds the entry; the stream batch may be emitted meanwhile.
TurnFinish finish_turn(SessionCore& m, SessionEntry& e, const AppHandle& app);

// The ordinary end of a turn with nothing left to wait for: its last batch goes out marked done, its
// answer is saved, its record is cleared and the session is Ready. The caller holds the entry's table lock.
void close_turn(SessionCore& m, SessionEntry& e, const AppHandle& app);

// Whether a prompt-complete event concerns the turn that runs now. A reply names its request and ends
// only the turn that sent it; the agent's notice names none and only marks the running turn. With no
// turn running, neither ends anything: it is late, a duplicate, or from a turn already stopped.
bool prompt_complete_is_current(const SessionEntry& e, const AcpEvent::PromptComplete& ev);

// Persists the streaming message and writes and announces the "turn_cancelled|agent_exit" row of a
// turn the agent's exit ended; once the quit's cut has begun, both in one write.
void mark_turn_cancelled(SessionEntry& e, const AppHandle& app);
// That row, new, and its announcement (`session://turn_marker`).
ChatMessageStored turn_cancelled_row();
void emit_turn_cancelled(const AppHandle& app, const std::string& session_id, const ChatMessageStored& row);

// `session://turn_empty_run` (and its log line) for an empty run; nothing for none.
void emit_turn_empty_run(const AppHandle& app, const std::optional<EmptyRunInfo>& info);

// Prunes open tool calls the journal shows finished, or whose latest running update is 90 s old. While a save of
// the chat is under way the journal is not read (the age alone prunes); the caller holds the entry's table lock.
void heal_orphan_tool_ids(SessionCore& m, SessionEntry& e, Instant now);

// True when the chat's journal holds a non-blank, non-error assistant row; false while a save of the chat is under
// way (the caller holds the entry's table lock).
bool journal_has_assistant_reply(SessionCore& m, const SessionEntry& e);

}  // namespace morvet
