// The session manager: the live slot, background, parked and pre-warm tiers, and every session operation.
#pragma once
#include <chrono>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "core/thread_group.hpp"
#include "net/runtime.hpp"
#include "session_manager/snapshots.hpp"
#include "session_manager/tool_identity.hpp"
#include "session_manager/types.hpp"

namespace morvet {

class HostImageDescriber;
struct ConnectContext;

// Where an entry was found.
enum class SessionTier { Live, Background };

// The manager's fixed durations, shortened by tests.
struct SessionTimings {
  std::chrono::milliseconds mock_connect_delay{80};
  std::chrono::milliseconds prewarm_wait{2500};
  std::chrono::milliseconds prewarm_poll{120};
  std::chrono::milliseconds mock_step{25};
  std::chrono::seconds interject_timeout{45};
  std::chrono::seconds mcp_update_timeout{45};
  std::chrono::seconds evict_timeout{5};
  std::chrono::milliseconds idle_tick{30000};
  // How long recycling waits for running turns before letting them go.
  std::chrono::milliseconds turn_task_wait{3000};
  // The exit's: a turn's closing save (its answer so far and the row that ends it, two journal writes,
  // each of which may wait the store's lock time) is written before the process ends under it.
  std::chrono::milliseconds exit_turn_task_wait{10000};
};

inline constexpr uint32_t kMaxProcessLimit = 32;
// 0 counts as 1, values above 32 as 32.
uint32_t effective_process_limit(uint32_t configured);
// 0 counts as 1, values above 1440 as 1440.
uint32_t effective_idle_minutes(uint32_t configured);

struct SendRequest {
  std::optional<std::string> session_id;
  std::string text;
  std::optional<std::string> display_text;
  std::optional<std::vector<MessageAttachmentStored>> attachments;
};

struct InterjectRequest {
  std::string text;
  std::optional<std::string> display_text;
  std::optional<std::vector<MessageAttachmentStored>> attachments;
  std::optional<std::string> session_id;
};

struct PermissionAnswer {
  std::optional<std::string> session_id;
  uint64_t rpc_id = 0;
  std::string decision;
  std::optional<std::string> option_id;
  std::optional<std::string> scope_key;
  std::optional<Json> options;
  std::optional<std::string> tool_name;
};

// The manager's tables (session_manager/tables.hpp, for the files of session_manager/ only).
class SessionTables;

// What setting the live session's effort or mode found.
struct LiveSettingChange {
  bool changed = false;  // a live session was there and its value was another
  std::shared_ptr<AcpClient> client;
  std::optional<std::string> agent_session_id;
};

class SessionManager : public std::enable_shared_from_this<SessionManager> {
 public:
  explicit SessionManager(SessionTimings timings = {});
  ~SessionManager();
  SessionManager(const SessionManager&) = delete;
  SessionManager& operator=(const SessionManager&) = delete;
  // Services of neighbouring modules, installed by the application setup (tests install fakes).
  // The host image step of send; none means no step.
  std::shared_ptr<HostImageDescriber> image_describer;
  // The MCP server list a session of a project gets; none sends an empty list.
  std::function<Result<Json>(const std::string& project_path)> mcp_servers_for_project;
  // Whether official credentials exist (the official auxiliary rules block needs them); none: no.
  std::function<bool()> has_official_credentials;

  const SessionTimings& timings() const { return timings_; }
  // The tables the manager owns; only the files of session_manager/ see inside (session_manager/tables.hpp).
  SessionTables& tables() { return *tables_; }

  // The connect lock for a change that takes the live agent away (the soft respawn): held, it never
  // lands between a send's look at the live process and the start of its turn.
  std::unique_lock<std::mutex> lock_connects() { return std::unique_lock<std::mutex>(connect_lock_); }

  // The handle events tasks use when they were started without one (pre-warmed processes); connect sets it.
  void set_events_app(const AppHandle& app);
  AppHandle events_app();

  // Runs `fn` on the entry of that session under its tier's lock (live slot first, then the
  // background map; never both at once). False when no tier holds it.
  bool with_session_entry(const std::string& session_id, const std::function<void(SessionEntry&, SessionTier)>& fn);
  // The same for the entry that carries the process label.
  bool with_process_entry(const std::string& process_label, const std::function<void(SessionEntry&, SessionTier)>& fn);
  // Runs `fn` on the live slot, empty or not, under its lock.
  void with_live_slot(const std::function<void(std::optional<SessionEntry>&)>& fn);

  // ---- connect ----
  Result<SessionSnapshot> connect(const AppHandle& app, std::optional<std::string> project_path,
                                  std::optional<std::string> session_id, std::optional<std::string> connect_mode);

  // ---- tiers ----
  void demote_live_session();
  void park_background_session(const std::string& session_id);
  std::optional<SessionEntry> unpark_session(const std::string& session_id);
  void release_live_slot(const AppHandle& app);
  void park_idle_background_sessions();
  void prune_dead_parked_processes();
  void prune_dead_background_sessions();
  uint32_t count_warm_processes();
  // The sessions whose agent process runs, per tier (each tier read under its own lock in turn).
  struct WarmProcesses {
    std::vector<std::string> live, background, parked;
  };
  WarmProcesses warm_processes();
  Status ensure_promptable(const AppHandle& app, const std::string& session_id);
  void recycle_for_process_limit(const AppHandle& app, uint32_t count);
  void evict_sessions(const std::shared_ptr<AcpClient>& client, const std::vector<std::string>& agent_session_ids);
  // True when a record of another session (live, background or parked) carries the process label.
  bool process_in_use(const std::string& process_label, const std::string& except_session_id);
  // Frees a process one session let go of: killed when no other session uses it, otherwise the
  // agent is asked to forget that session and the process runs on. Call with no tier lock held.
  void release_process(std::shared_ptr<AcpClient> client, const std::string& process_label,
                       const std::string& session_id, const std::optional<std::string>& agent_session_id);

  // ---- idle and full recycling, diagnostics ----
  void run_idle_recycle_pass(const AppHandle& app);
  // Waits for the turns in flight to end, after their agents were ended.
  void recycle_all_agents(const AppHandle& app, const std::string& reason);
  // Waits, at most the turn-task bound of the timings, for the turns started so far to end; those
  // still running are let go with a log line naming `why`.
  void wait_for_turn_tasks(std::string_view why);
  // The same at the exit, with the exit's bound.
  void wait_for_turn_tasks_at_exit();
  // Stops the stall watchdog and the idle recycling; returns once neither pass runs (the exit calls it
  // before it ends the agents, so no pass parks or marks what is being ended). No pre-warm starts after
  // it, but one in progress is not waited for: it ends once the agent it is starting is ended.
  void halt_periodic_passes();
  // The same, and a pre-warm in progress waited for.
  void stop_periodic_passes();
  std::optional<Json> describe_session_process(const std::string& session_id);

  // ---- turns ----
  Result<SessionSnapshot> send(const AppHandle& app, SendRequest request);
  Result<SessionSnapshot> interject(const AppHandle& app, InterjectRequest request);

  // ---- answers ----
  Result<SessionSnapshot> resolve_permission(const AppHandle& app, PermissionAnswer answer);
  Result<SessionSnapshot> resolve_plan(const AppHandle& app, std::optional<std::string> session_id,
                                       std::optional<uint64_t> rpc_id, const std::string& decision,
                                       std::optional<std::string> feedback);
  Result<SessionSnapshot> resolve_ask_user(const AppHandle& app, std::optional<std::string> session_id,
                                           std::optional<uint64_t> rpc_id, const std::string& decision,
                                           std::optional<Json> answers);

  // ---- live session changes ----
  SessionSnapshot disconnect(const AppHandle& app);
  Status set_model(const std::string& model_id);
  // The live session's effort or mode, in its live and stored records; nothing without a live session.
  LiveSettingChange set_live_effort(const std::string& effort);
  LiveSettingChange set_live_mode(const std::string& mode);
  // True when a live or background session is in a turn, connecting or waiting for an answer.
  bool any_session_busy();

 private:
  Result<SessionSnapshot> connect_inner(const AppHandle& app, std::optional<std::string> project_path,
                                        std::optional<std::string> session_id, std::optional<std::string> connect_mode);
  Result<SessionSnapshot> send_locked(const AppHandle& app, SendRequest request);

  // The steps of a connect, in order; a step that hands back a snapshot ends the connect with it.
  void resolve_connect_prefs(ConnectContext& c);
  std::optional<SessionSnapshot> connect_take_for_fork(ConnectContext& c);
  std::optional<SessionSnapshot> connect_existing_entry(ConnectContext& c);
  std::optional<SessionSnapshot> connect_keep_live(const ConnectContext& c);
  std::optional<SessionSnapshot> connect_promote_background(const ConnectContext& c);
  std::optional<SessionSnapshot> connect_unpark(const ConnectContext& c);
  std::vector<ChatMessageStored> clear_live_slot_for(const ConnectContext& c);
  void connect_install_entry(ConnectContext& c);
  SessionSnapshot connect_mock(const ConnectContext& c, const std::optional<std::string>& connect_mode);
  void resolve_spawn_inputs(ConnectContext& c);
  std::optional<SessionSnapshot> connect_reuse(ConnectContext& c);
  void take_prewarmed_process(ConnectContext& c);
  void find_warm_process(ConnectContext& c);
  std::optional<SessionSnapshot> open_on_reused_process(ConnectContext& c);
  std::optional<SessionSnapshot> connect_check_limit(const ConnectContext& c);
  SessionSnapshot refuse_for_process_limit(const ConnectContext& c, uint32_t count);
  std::expected<std::shared_ptr<AcpClient>, SessionSnapshot> connect_spawn(const ConnectContext& c);
  SessionSnapshot connect_open(const ConnectContext& c, const std::shared_ptr<AcpClient>& client);
  void log_session_opened(const ConnectContext& c, const OpenedAgentSession& opened);
  // Edits the live entry and emits its snapshot, ordered against the agent's events.
  SessionSnapshot finish_live_entry(const AppHandle& app, const std::function<void(SessionEntry&)>& edit);

  void free_parked_group(std::vector<ParkedProcess>& members);

  // Declared first, so that it goes last: the periodic passes and the turns stop before anything else goes.
  std::unique_ptr<SessionTables> tables_;
  // The manager's own steps name the tables' fields directly: these refer into tables_.
  std::mutex& live_mu;
  std::optional<SessionEntry>& live;
  std::mutex& state_emit_mu;
  std::mutex& background_mu;
  std::map<std::string, SessionEntry>& background;
  std::mutex& parked_mu;
  std::map<std::string, ParkedProcess>& parked;
  std::mutex& prewarm_mu;
  PrewarmSlot& prewarm;
  ToolIdentityMap& tool_identities;
  ThreadGroup& turn_tasks;
  runtime::Periodic& watchdog_timer;
  runtime::Periodic& idle_recycle_timer;
  runtime::Periodic& prewarm_timer;
  SessionTimings timings_;
  std::mutex app_mu_;
  AppHandle events_app_;
  // Serialises whole connects and the start of turns; the only lock held across waits.
  std::mutex connect_lock_;
};

// The manager's tables, for the files of session_manager/ (session_manager/tables.hpp says what they hold).
inline SessionTables& tables(SessionManager& m) { return m.tables(); }

// ---- the live snapshot and its emits (the emitters: session_manager/snapshots.hpp) ----
SessionSnapshot build_session_snapshot(SessionManager& m);
void emit_session_refresh(SessionManager& m, const AppHandle& app, const std::string& session_id);
// The live snapshot, built and emitted under the emit lock, so that an older one never lands after it.
void emit_live_state_in_order(SessionManager& m, const AppHandle& app);
void touch_session_activity(SessionManager& m, const std::string& session_id);

void emit_process_limit(const AppHandle& app, const std::string& session_id, uint32_t limit);
void emit_idle_recycled(const AppHandle& app, const std::string& session_id, const std::string& reason);
std::string process_limit_message(uint32_t limit);

// ---- turns and control (free operations) ----
Result<SessionSnapshot> stop_turn(SessionManager& m, const AppHandle& app, std::optional<std::string> session_id);
void soft_respawn_live_sessions(SessionManager& m, const AppHandle& app, const std::string& reason);
void soft_respawn_after_settings(SessionManager& m, const AppHandle& app);
void push_mcp_servers_to_sessions(SessionManager& m, const AppHandle& app);
void apply_permission_policy(SessionManager& m, const AppHandle& app, const std::string& policy_text);
Json describe_session_entry(const SessionEntry& e, std::string_view slot);

// ---- idle recycling ----
// Starts the idle recycling: a pass at once, then one every idle tick, for as long as the manager lives.
void start_idle_recycle_loop(const std::shared_ptr<SessionManager>& m, const AppHandle& app);

}  // namespace morvet
