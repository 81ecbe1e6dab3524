// The session manager: the face other folders use for every session operation. The operations are its
// components' (connect, process tiers, idle recycling, turns, answers, control); the tables, lookups and
// locks are its core's, which it owns and other folders never see.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "session_manager/manager_types.hpp"
#include "session_manager/snapshots.hpp"
#include "stores/chat_journal_door.hpp"

namespace morvet {

class HostImageDescriber;
class SessionCore;

// Each operation hands over to the component named beside it; the components work on the core, so
// none of them depends on this face.
class SessionManager {
 public:
  explicit SessionManager(SessionTimings timings = {});
  ~SessionManager();
  SessionManager(const SessionManager&) = delete;
  SessionManager& operator=(const SessionManager&) = delete;

  // ---- the neighbouring modules' services, installed by the application setup (tests install fakes) ----
  // The host image step of send; none means no step.
  void set_image_describer(std::shared_ptr<HostImageDescriber> describer);
  // The MCP server list a session of a project gets; none sends an empty list.
  void set_mcp_servers_for_project(std::function<Result<Json>(const std::string& project_path)> servers);
  // Whether official credentials exist (the official auxiliary rules block needs them); none: no.
  void set_has_official_credentials(std::function<bool()> has_credentials);
  // The handle events tasks use when they were started without one (pre-warmed processes); connect sets it.
  void set_events_app(const AppHandle& app);

  // ---- the sessions as they are (session_manager/session_core.hpp) ----
  // The live snapshot.
  SessionSnapshot live_snapshot();
  // The live slot's session and project ids.
  LiveSessionIds live_session_ids();
  // The id of the turn in flight in that session, live or in the background; none when no turn runs there
  // (or no tier holds the session).
  std::optional<std::string> turn_in_flight(const std::string& session_id);
  // That session's snapshot when a tier holds it, live or in the background; none otherwise.
  std::optional<SessionSnapshot> session_snapshot(const std::string& session_id);
  WarmProcesses warm_processes();
  // True when a live or background session is in a turn, connecting or waiting for an answer.
  bool any_session_busy();

  // ---- connect (session_manager/connect.hpp) ----
  Result<SessionSnapshot> connect(const AppHandle& app, std::optional<std::string> project_path,
                                  std::optional<std::string> session_id, std::optional<std::string> connect_mode);

  // ---- tiers (session_manager/process.hpp) ----
  std::optional<Json> describe_session_process(const std::string& session_id);

  // ---- the pre-warm slot (session_manager/prewarm.hpp) ----
  // Fills it unless it is spawning, or (without `force`) holds a live process or another agent process
  // runs; `force` replaces a ready process.
  void prewarm_agent_process(bool force);

  // ---- full recycling (session_manager/control.hpp) ----
  // Waits for the turns in flight to end, after their agents were ended.
  void recycle_all_agents(const AppHandle& app, const std::string& reason);

  // ---- turns (session_manager/turn.hpp) ----
  Result<SessionSnapshot> send(const AppHandle& app, SendRequest request);
  Result<SessionSnapshot> interject(const AppHandle& app, InterjectRequest request);
  Result<SessionSnapshot> stop_turn(const AppHandle& app, std::optional<std::string> session_id);
  // The one door of a chat's delete (session_manager/delete.hpp): its record and folder removed, then its
  // own connect or send settled and a turn it was in cancelled and its agent let go, with nothing written
  // for it any more; answered within the delete's bound, whatever another chat is doing.
  Status delete_session(const AppHandle& app, const std::string& session_id);
  // At the start, before any chat is read: the deletes a kill cut are finished.
  void finish_cut_deletes();

  // ---- answers (session_manager/answers.hpp) ----
  Result<SessionSnapshot> resolve_permission(const AppHandle& app, PermissionAnswer answer);
  Result<SessionSnapshot> resolve_plan(const AppHandle& app, std::optional<std::string> session_id,
                                       std::optional<uint64_t> rpc_id, const std::string& decision,
                                       std::optional<std::string> feedback);
  Result<SessionSnapshot> resolve_ask_user(const AppHandle& app, std::optional<std::string> session_id,
                                           std::optional<uint64_t> rpc_id, const std::string& decision,
                                           std::optional<Json> answers);

  // ---- the exit (session_manager/prompt_task.hpp) ----
  // Every turn in flight cut, its answer so far and its end row saved; what their agents still send is saved
  // with each turn's end when that save can end within `tails_within` (session_manager/prompt_task.hpp).
  void cut_turns_for_exit(const AppHandle& app, std::chrono::milliseconds tails_within);
  // Waits, at most `wait`, for the agents of the cut turns to end, each answer saved with what its agent
  // sent until then; then saves and closes those still open.
  void close_cut_turns_at_exit(const AppHandle& app, std::chrono::milliseconds wait);
  // Waits for the turns started so far to end, at most the exit's bound or `time_left` when shorter.
  void wait_for_turn_tasks_at_exit(std::chrono::milliseconds time_left = std::chrono::milliseconds::max());

  // ---- other folders' writes of a chat's journal (session_manager/journal_door.hpp) ----
  // Their door: each write runs in the chat's writer, after the chat's saves handed over before it.
  ChatJournalDoor journal_door() const;

  // ---- what a failed save left kept (session_manager/kept_rows.hpp) ----
  // From now on a store write that goes through saves again what the chats keep unsaved.
  void save_kept_unsaved_after_store_writes();
  // Saves again what the chats keep unsaved; what is still kept, per chat.
  std::vector<KeptUnsaved> save_kept_unsaved(const AppHandle& app);

  // ---- live session changes (session_manager/control.hpp) ----
  // Ends the live session's process (unless it is mid-turn) so that its next send reconnects.
  void soft_respawn_live_sessions(const AppHandle& app, const std::string& reason);
  void soft_respawn_after_settings(const AppHandle& app);
  // Sends the live session's agent its project's MCP servers; a soft respawn when that cannot be done.
  void push_mcp_servers_to_sessions(const AppHandle& app);
  // The live session's permission policy, saved; its process respawned when the policy changed.
  void apply_permission_policy(const AppHandle& app, const std::string& policy_text);
  SessionSnapshot disconnect(const AppHandle& app);
  Status set_model(const std::string& model_id);
  LiveSettingChange set_live_effort(const std::string& effort);
  LiveSettingChange set_live_mode(const std::string& mode);

  // ---- titles and rewind (session_manager/title_refine.hpp, rewind.hpp) ----
  // The live session's title, when that session is live; a blank title is ignored.
  void set_live_session_title(const AppHandle& app, const std::string& session_id, std::string_view title);
  // Refines a provisional title through the agent CLI on a thread of its own; returns at once.
  void spawn_session_title_refine(const AppHandle& app, std::string session_id, std::string message);
  // {"snapshot","agentOk","agentError","localOk","keptCount"}.
  Result<Json> rewind_to_prompt_index(const AppHandle& app, uint32_t target_prompt_index, bool restore_files,
                                      const std::optional<std::string>& session_id);
  // Removes the live session's last user row and everything after it; answers the live snapshot.
  Result<SessionSnapshot> rewind_drop_last_user_turn(const AppHandle& app,
                                                     const std::optional<std::string>& session_id);

  // ---- the periodic passes (session_manager/watchdog.hpp, idle_recycle.hpp, prewarm.hpp) ----
  // Starts the stall watchdog and the idle recycling, and the startup pre-warm once `prewarm_delay` passed.
  void start_periodic_passes(const AppHandle& app, std::chrono::milliseconds prewarm_delay);
  // Stops the stall watchdog and the idle recycling; returns once neither pass runs (the exit calls it
  // before it ends the agents, so no pass parks or marks what is being ended). No pre-warm starts after
  // it, but one in progress is not waited for: it ends once the agent it is starting is ended.
  void halt_periodic_passes();
  // The same, and a pre-warm in progress waited for.
  void stop_periodic_passes();

 private:
  // The folder's own tests drive the components on the core (tests/session_manager/core_access.hpp).
  friend struct SessionManagerCoreAccess;
  // Other folders' tests plant a live session (session_manager/live_slot_seam.hpp).
  friend struct LiveSlotSeam;

  // Shared, not a plain member: the components' tasks (turns, events, passes) keep the core alive, or
  // watch it, through shared_from_this.
  std::shared_ptr<SessionCore> core_;
};

// The journal door of `sessions` (SessionManager::journal_door); where no session manager runs, no chat's writer
// does either, and the door writes on its caller's thread.
ChatJournalDoor chat_journal_door(const std::shared_ptr<SessionManager>& sessions);

}  // namespace morvet
