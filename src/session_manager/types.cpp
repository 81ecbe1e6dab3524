// Session states and their guarded transitions, the busy test, the per-turn reset and an entry's snapshot.
#include "session_manager/types.hpp"

#include <fmt/format.h>

#include "acp/client.hpp"

namespace morvet {

std::string_view session_state_name(SessionState s) {
  switch (s) {
    case SessionState::Idle: return "Idle";
    case SessionState::Connecting: return "Connecting";
    case SessionState::Ready: return "Ready";
    case SessionState::Streaming: return "Streaming";
    case SessionState::AwaitingPermission: return "AwaitingPermission";
    case SessionState::Disconnected: return "Disconnected";
  }
  // Reached only by a value outside the enumerators; with no default case, a compiler can warn
  // when a new state is left out above.
  return "Idle";
}

std::string_view session_state_json(SessionState s) {
  switch (s) {
    case SessionState::Idle: return "idle";
    case SessionState::Connecting: return "connecting";
    case SessionState::Ready: return "ready";
    case SessionState::Streaming: return "streaming";
    case SessionState::AwaitingPermission: return "awaiting_permission";
    case SessionState::Disconnected: return "disconnected";
  }
  return "idle";
}

std::string_view session_error_code_name(SessionErrorCode c) {
  switch (c) {
    case SessionErrorCode::CLI_NOT_FOUND: return "CLI_NOT_FOUND";
    case SessionErrorCode::AUTH_FAILED: return "AUTH_FAILED";
    case SessionErrorCode::NETWORK_PROVIDER: return "NETWORK_PROVIDER";
    case SessionErrorCode::AGENT_CRASHED: return "AGENT_CRASHED";
    case SessionErrorCode::QUOTA_EXCEEDED: return "QUOTA_EXCEEDED";
    case SessionErrorCode::CONNECT_FAILED: return "CONNECT_FAILED";
    case SessionErrorCode::PROCESS_LIMIT: return "PROCESS_LIMIT";
    case SessionErrorCode::CLI_TOO_OLD: return "CLI_TOO_OLD";
    case SessionErrorCode::SANDBOX_BLOCKED: return "SANDBOX_BLOCKED";
  }
  return "CONNECT_FAILED";
}

void to_json(Json& j, const SessionError& e) {
  j = Json::object();
  j["code"] = session_error_code_name(e.code);
  j["message"] = e.message;
}

// Every key is set, also for a field that holds no value, and the state goes out in its lower-case
// JSON form.
void to_json(Json& j, const SessionSnapshot& s) {
  j = Json::object();
  j["sessionId"] = json_or_null(s.session_id);
  j["agentSessionId"] = json_or_null(s.agent_session_id);
  j["state"] = session_state_json(s.state);
  j["lastError"] = json_or_null(s.last_error);
  j["streamingMessageId"] = json_or_null(s.streaming_message_id);
  j["backend"] = s.backend;
  j["modelId"] = json_or_null(s.model_id);
  j["projectPath"] = json_or_null(s.project_path);
  j["title"] = s.title;
}

bool SessionEntry::client_alive() const { return client && client->alive(); }

SessionEntry new_session_entry(std::string session_id, std::string process_label, SessionMeta meta) {
  SessionEntry e;
  e.session_id = std::move(session_id);
  e.process_label = std::move(process_label);
  e.meta = std::move(meta);
  e.state = SessionState::Connecting;
  e.last_activity = e.last_progress = Clock::now();
  return e;
}

std::string invalid_transition_text(std::string_view transition, SessionState from) {
  return fmt::format("invalid transition: {} from {}", transition, session_state_name(from));
}

// Only a Ready entry starts to stream. From Idle the state stays as it is and the failure reads
// "invalid transition: begin_stream from Idle".
Status begin_stream(SessionEntry& e) {
  if (e.state != SessionState::Ready) return fail(invalid_transition_text("begin_stream", e.state));
  e.state = SessionState::Streaming;
  return {};
}

// Outside Connecting the entry is left untouched, and the error passed in is not recorded.
Status connect_failed(SessionEntry& e, SessionError error) {
  if (e.state != SessionState::Connecting) return fail(invalid_transition_text("connect_failed", e.state));
  e.state = SessionState::Disconnected;
  e.last_error = std::move(error);
  return {};
}

// Ends any state but Idle and Disconnected. A second failure on an entry already Disconnected is
// refused, so the last_error of the first one stays.
Status fail_with(SessionEntry& e, SessionError error) {
  switch (e.state) {
    case SessionState::Connecting:
    case SessionState::Ready:
    case SessionState::Streaming:
    case SessionState::AwaitingPermission:
      e.state = SessionState::Disconnected;
      e.last_error = std::move(error);
      return {};
    default:
      return fail(invalid_transition_text("fail_with", e.state));
  }
}

// The state alone does not decide: a Ready entry with an open tool call, a deferred completion or
// an unanswered plan request is still busy, and so is a Disconnected one whose prompt is marked in
// flight.
bool session_is_busy(const SessionEntry& e) {
  return e.turn.prompt_in_flight || e.state == SessionState::Connecting || e.state == SessionState::Streaming ||
         e.state == SessionState::AwaitingPermission || e.turn.streaming_message_id.has_value() ||
         !e.turn.open_tool_ids.empty() || e.turn.deferred_completion.has_value() || e.plan_request_id.has_value() ||
         e.ask_user_request_id.has_value();
}

// Narrower than busy: what a turn left behind in an Idle or Disconnected entry does not preserve
// it. Past the first test only Ready gets as far as the busy test.
bool session_is_preserved(const SessionEntry& e) {
  if (e.state == SessionState::Connecting || e.state == SessionState::Streaming ||
      e.state == SessionState::AwaitingPermission)
    return true;
  return e.state != SessionState::Idle && e.state != SessionState::Disconnected && session_is_busy(e);
}

void release_turn_texts(SessionEntry& e) {
  // Swapping with a temporary frees the buffer when the temporary dies; clear() would usually keep
  // the capacity.
  std::string().swap(e.turn.text);
  std::string().swap(e.turn.thinking);
  // A lent save not begun is never made once let go (turn_journal): an answer let go lands after nothing.
  e.turn.lent.reset();
  e.turn.persisted_growth.reset();
  // The shape compares texts by length, which holds only while they grow. Kept past the release,
  // the shape of a 40-byte answer could match another 40-byte text, and that one's save would be
  // skipped.
  e.turn.final_save.reset();
}

// Touches the turn's record alone: the entry's state, last_error, stopped_prompt, retry_attempt
// and flush_generation outlast it. The old record is destroyed on return, once the entry already
// holds a blank one.
void reset_turn(SessionEntry& e) {
  // Moved out first: a moved-from record gives its buffers away, an assigned one would keep them.
  TurnState ended = std::move(e.turn);
  e.turn = TurnState{};
}

// A copy that stays as it was when the entry changes later. The agent's session id and the title
// come from the meta, the streaming message from the running turn.
SessionSnapshot build_runtime_snapshot(const SessionEntry& e) {
  SessionSnapshot s;
  s.session_id = e.session_id;
  s.agent_session_id = e.meta.agentSessionId;
  s.state = e.state;
  s.last_error = e.last_error;
  s.streaming_message_id = e.turn.streaming_message_id;
  s.backend = e.backend;
  s.model_id = e.model_id;
  s.project_path = e.project_path;
  s.title = e.meta.title;
  return s;
}

// With no entry to read, the state keeps its default, Idle, and the backend is the one a connect
// would pick now.
SessionSnapshot empty_session_snapshot() {
  SessionSnapshot s;
  s.backend = backend_name();
  return s;
}

std::string backend_name() { return agent_backend_name(); }

namespace {
// One flag for the whole process, not one per entry; being atomic, it can be set and read with no
// table lock held.
std::atomic<bool> g_kept_unsaved{false};
std::atomic<bool> g_exit_cut_begun{false};
}  // namespace

void note_kept_unsaved() { g_kept_unsaved.store(true); }

// Read and cleared in one step: a note made by another thread is either returned here or left for
// the next take. A load followed by a store could wipe one made in between.
bool take_kept_unsaved_note() { return g_kept_unsaved.exchange(false); }

// Only looks; the note stays for the pass that takes it.
bool kept_unsaved_noted() { return g_kept_unsaved.load(); }

// One-way: nothing here sets the flag back, so once noted it holds until the process ends.
void note_exit_cut_begun() { g_exit_cut_begun.store(true); }

bool exit_cut_begun() { return g_exit_cut_begun.load(); }

}  // namespace morvet
