// The session manager's records: session state, errors, snapshots, entries, parked and pre-warmed processes.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "acp/client.hpp"
#include "agent_config/permission_policy.hpp"
#include "core/ids.hpp"
#include "core/json.hpp"
#include "core/one_shot.hpp"
#include "core/result.hpp"
#include "session_manager/stream_batch.hpp"
#include "stores/message_journal.hpp"
#include "stores/sessions_index.hpp"

namespace morvet {


using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;

enum class SessionState : uint8_t { Idle = 0, Connecting, Ready, Streaming, AwaitingPermission, Disconnected };

// "Idle", "Connecting", ... (messages and log lines).
std::string_view session_state_name(SessionState s);
// "idle", "connecting", ... (JSON).
std::string_view session_state_json(SessionState s);

std::string_view session_error_code_name(SessionErrorCode c);

void to_json(Json& j, const SessionError& e);

struct SessionSnapshot {
  std::optional<std::string> session_id;
  std::optional<std::string> agent_session_id;
  SessionState state = SessionState::Idle;
  std::optional<SessionError> last_error;
  std::optional<std::string> streaming_message_id;
  std::string backend;
  std::optional<std::string> model_id;
  std::optional<std::string> project_path;
  std::string title;
};
void to_json(Json& j, const SessionSnapshot& s);

inline constexpr std::chrono::milliseconds kPersistInterval{500};

// The streaming message as its last final save wrote it: the texts only grow until they are released,
// so equal lengths mean equal texts.
struct FinalSaveShape {
  std::string id;
  size_t content = 0;
  size_t thought = 0;
  std::vector<MessageAttachmentStored> attachments;
  bool operator==(const FinalSaveShape&) const = default;
};

// A streaming save of the answer, or a step row's save, lent to the chat's journal writer (turn_journal).
struct LentSave;
struct ExitCutSave;

// A step row of a running turn (a finished tool call) to be saved under its id: a row already journaled under
// it is changed in place by `edit` (false leaves it as it is), a new one is added after the rows before it.
// A `whole` row (one under a new id of its own, or one that replaces its copy as it stands) needs no look at
// the row the journal holds: it is written as the store replaces or appends a row, never by reading the whole
// journal back to find it.
struct StepWrite {
  ChatMessageStored row;
  std::function<bool(ChatMessageStored&)> edit;
  bool whole = false;
  // The answer streamed before the step and not yet saved: saved first, its row before the step's.
  bool answer_first = false;
};

// What one turn holds, from its prompt to its end.
struct TurnState {
  bool prompt_in_flight = false;
  std::optional<uint64_t> prompt_request_id;  // the running turn's `session/prompt` request, once written
  std::optional<std::string> streaming_message_id;
  std::optional<std::string> turn_id;
  // Told once the turn's prompt is over at its agent: its request has returned, or its task ended or never began
  // (the mock's turn).
  std::shared_ptr<OneShot> prompt_settled;
  // Whether this is the turn `id`, its prompt not yet over: what a step of that turn may still write or send.
  bool runs(const std::string& id) const { return prompt_in_flight && turn_id == id; }
  // The row of the turn's prompt: the turn's steps come after it in the journal.
  std::optional<std::string> prompt_row_id;
  std::string text;
  std::string thinking;
  std::vector<MessageAttachmentStored> attachments;
  std::optional<PendingStream> pending_stream;
  std::set<std::string> open_tool_ids;
  std::map<std::string, Instant> tool_started_at;
  std::set<std::string> tools_seen;
  std::optional<std::string> deferred_completion;
  bool message_break_pending = false;
  bool phase_break_pending = false;  // companion of message_break_pending
  bool output_seen = false;
  uint32_t tool_call_events = 0;  // saturating
  uint32_t stall_notices = 0;
  std::optional<Instant> last_stall_notice;
  std::optional<Instant> last_persisted;
  // The last save of the streaming message; every place that empties the turn's texts drops it.
  std::optional<GrowingRowMark> persisted_growth;
  // Set by a final save and dropped with the mark: the turn's closing save after the message's own
  // final one finds nothing new and writes nothing.
  std::optional<FinalSaveShape> final_save;
  // The streaming save under way off the table locks: it holds the texts as they stood when it began, and
  // `text` and `thinking` hold what came in since, until the entry takes them back (turn_journal).
  std::shared_ptr<LentSave> lent;
  // Step rows that came while a save was lent, in their order: the writer saves them next, one at a time, and
  // a save made under the entry's lock saves them first.
  std::vector<StepWrite> steps_waiting;
  // Set by the wait before a message's end once the chat has nothing lent, until that end lends its save: a streaming
  // save lent in between (a follow-up's timer) could begin before the end takes the entry's lock, and the end would
  // then wait for it under that lock. Until this moment, for an end that never comes.
  std::optional<Instant> message_end_by;
  // The exit cut this turn and saved it: what its agent still sends before it ends is the answer's tail,
  // taken in and saved with the turn's end (close_cut_turn).
  bool cut_at_exit = false;
  // The last moment the tail's save may begin: a write as long as the cut's then still ends where the exit
  // keeps the rest of its deadline for the steps after the turns.
  std::optional<Instant> tail_save_by;
  // The cut's own write, handed to the chat's writer: until the entry takes it back its rows stay kept, and no
  // save of the tail is made before it (exit_cut_save).
  std::shared_ptr<ExitCutSave> exit_cut;
};

struct SessionEntry {
  // Identity and display
  std::string session_id;
  std::string process_label;
  SessionMeta meta;
  std::string backend = kBackendStdio;
  std::optional<std::string> model_id;
  std::optional<std::string> effort;
  std::optional<std::string> mode;
  std::optional<std::string> project_path;
  PermissionPolicy permission_policy = PermissionPolicy::Ask;
  // The spawn options the process was started with beyond the fingerprint (see spawn_signature).
  std::string spawn_signature;
  // Whether the process was started on a custom provider route.
  bool custom_route = false;

  // Connection and errors
  SessionState state = SessionState::Connecting;
  // Which connect made the entry (0: none): a connect lands only in its own, never in an entry a later
  // connect of the same chat made while it waited on its agent.
  uint64_t connect_serial = 0;
  std::optional<SessionError> last_error;
  std::shared_ptr<AcpClient> client;

  // The running turn; a turn's end puts it back to the blank form (reset_turn).
  TurnState turn;
  // Session-long flags beside the turn.
  bool submitted = false;
  bool needs_prior_context = false;
  // A soft respawn took this connected session's agent away between turns: its next send connects again.
  bool respawned = false;
  // A stopped turn's prompt, still unanswered by the agent when the stop ended the turn: what the agent sends
  // until it answers is the stopped turn's, so the next send waits for it (await_stopped_prompt).
  std::shared_ptr<OneShot> stopped_prompt;
  // The provider's reports of the last turn: kept past its end (a failure reported once is not reported
  // again by the agent's error that follows) and cleared when the next turn begins.
  bool provider_failure_reported = false;
  uint32_t retry_attempt = 0;
  // The delayed flush of the stream batch, across turns: the generation only grows, so a flush of an
  // earlier batch never acts on a later one.
  uint64_t flush_generation = 0;  // names the entry's running delayed flush
  // One delayed flush runs at a time; it acts once `flush_due` (the last kept chunk and the delay) is reached.
  bool flush_armed = false;
  Instant flush_due{};

  // Pending replies to the agent
  std::optional<uint64_t> permission_request_id;
  std::optional<uint64_t> plan_request_id;
  std::optional<uint64_t> ask_user_request_id;
  std::optional<Json> pending_permission_request;
  std::optional<std::string> pending_permission_tool;
  // Scope key of the pending permission request, computed when the request arrived.
  std::optional<std::string> pending_permission_scope_key;
  std::set<std::string> session_grants;

  // Timing
  Instant last_activity = Clock::now();
  Instant last_progress = Clock::now();
  // Answers whose last save failed (a full disk): kept whole and saved again, before anything newer,
  // once the journal takes writes; `save_error` is the store's text of the failure last reported.
  std::vector<ChatMessageStored> unsaved_rows;
  std::optional<std::string> save_error;
  std::optional<std::string> pending_save_error;  // a final save failed in this turn, not yet reported
  // The live settings whose save to the sessions index failed, kept and saved again with the kept rows;
  // `shown` is the lastError message that told the user, cleared with them.
  struct UnsavedSettings {
    std::optional<std::string> effort;
    std::optional<std::string> mode;
    std::optional<std::string> shown;
    bool empty() const { return !effort && !mode; }
  } unsaved_settings;
  std::chrono::milliseconds persist_interval = kPersistInterval;
  std::optional<Instant> last_tool_heartbeat;

  // True when the entry holds a client whose process is usable.
  bool client_alive() const;
};

// What a chat keeps unsaved while no tier holds an entry of it: its rows in the turns' order, and the
// store's text of their last failure. While `saving`, the pass that saves them has taken them out and is
// writing them: `rows` holds only what came after, and they are put back before it if they fail again.
struct ChatKeptRows {
  std::vector<ChatMessageStored> rows;
  std::string error;
  bool saving = false;
  // Entries of the chat that left the tables and still save (a cut turn at its agent's end), with no table
  // lock held: the chat's next entry waits for them as for a pass's save.
  int saves_after_move = 0;
  // Acts of the chat that are making its next entry (a connect, a send) and have waited for its saves: the
  // pass leaves the rows where they are for the entry to take, so the entry never waits for a pass's write.
  int claims = 0;
  // The ids of rows that saves the chat's entry let go (a turn's end's) could not write, in the order those saves
  // ended, while such saves are held: older than the rows of those that end after them.
  std::vector<std::string> given_back{};
};

// A warm agent process kept for one idle session.
struct ParkedProcess {
  std::string process_label;
  std::string session_id;
  SessionMeta meta;
  std::shared_ptr<AcpClient> client;
  std::optional<std::string> model_id;
  std::optional<std::string> effort;
  std::optional<std::string> mode;
  std::optional<std::string> project_path;
  std::optional<std::string> sandbox_profile;
  std::string backend = kBackendStdio;
  std::string spawn_signature;
  bool custom_route = false;
  Instant last_activity;
  bool needs_prior_context = false;
  std::shared_ptr<OneShot> stopped_prompt;  // the entry's, kept while it is parked
  PermissionPolicy permission_policy = PermissionPolicy::Ask;
};

// A process spawned, initialized and authenticated with no session yet.
struct PrewarmedProcess {
  std::string process_label;
  std::string backend = kBackendStdio;
  std::optional<std::string> effort;
  std::optional<std::string> sandbox_profile;
  std::optional<std::string> model_id;
  Instant created_at;
  std::shared_ptr<AcpClient> client;
  std::string spawn_signature;
  bool custom_route = false;
  PermissionPolicy permission_policy = PermissionPolicy::Ask;
};

// The prewarm slot: empty, spawning since an instant, or ready.
struct PrewarmSlot {
  enum class Kind { Empty, Spawning, Ready } kind = Kind::Empty;
  Instant spawning_since{};
  std::optional<PrewarmedProcess> ready;
};

// A fresh entry in Connecting (what connect installs).
SessionEntry new_session_entry(std::string session_id, std::string process_label, SessionMeta meta);

// "invalid transition: {} from {}".
std::string invalid_transition_text(std::string_view transition, SessionState from);
Status begin_stream(SessionEntry& e);
Status connect_failed(SessionEntry& e, SessionError error);
Status fail_with(SessionEntry& e, SessionError error);

bool session_is_busy(const SessionEntry& e);
bool session_is_preserved(const SessionEntry& e);
// The turn's text and thinking emptied with their memory given back (a long answer's buffers are tens of
// megabytes), and the mark of their last save dropped.
void release_turn_texts(SessionEntry& e);
// Every path that ends a turn (its end, the stuck-turn heal, a failure, a stop, a recycle) and the start
// of the next one: the turn's record back to blank, its memory given back.
void reset_turn(SessionEntry& e);
SessionSnapshot build_runtime_snapshot(const SessionEntry& e);
SessionSnapshot empty_session_snapshot();

// The backend a connect picks now (agent_backend_name), for snapshots of no entry.
std::string backend_name();

// Noted whenever an entry keeps a row or a live setting that a store did not take: the pass that saves
// them again (kept_rows) takes the note first and notes again what it leaves, so the stores' writes
// that go through look for kept ones only while some may be there.
void note_kept_unsaved();
bool take_kept_unsaved_note();
bool kept_unsaved_noted();

// Noted once the quit's cut of the turns in flight begins: from then on a streamed answer is saved by that
// cut and by its turn's end, never by a streaming save that would hold the cut behind a write of its own.
void note_exit_cut_begun();
bool exit_cut_begun();

}  // namespace morvet
