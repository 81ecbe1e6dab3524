// The session manager: the face other folders use for every session operation. The operations are its
// components' (connect, process tiers, idle recycling, turns, answers, control), the tables, lookups and
// locks its core's (session_manager/session_core.hpp).
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "session_manager/session_core.hpp"
// The components' operations other folders call on the manager as free functions.
#include "session_manager/control.hpp"
#include "session_manager/idle_recycle.hpp"
#include "session_manager/live_settings.hpp"
#include "session_manager/process_limit.hpp"
#include "session_manager/turn_journal.hpp"

namespace morvet {

// Each operation hands over to the component named beside it; the components work on the core, so
// none of them depends on this face.
class SessionManager : public SessionCore {
 public:
  explicit SessionManager(SessionTimings timings = {});

  // ---- connect (session_manager/connect.hpp) ----
  Result<SessionSnapshot> connect(const AppHandle& app, std::optional<std::string> project_path,
                                  std::optional<std::string> session_id, std::optional<std::string> connect_mode);

  // ---- tiers (session_manager/process.hpp) ----
  void demote_live_session();
  void park_background_session(const std::string& session_id);
  std::optional<SessionEntry> unpark_session(const std::string& session_id);
  void release_live_slot(const AppHandle& app);
  void park_idle_background_sessions();
  void prune_dead_parked_processes();
  void prune_dead_background_sessions();
  Status ensure_promptable(const AppHandle& app, const std::string& session_id);
  void recycle_for_process_limit(const AppHandle& app, uint32_t count);
  void evict_sessions(const std::shared_ptr<AcpClient>& client, const std::vector<std::string>& agent_session_ids);
  // Frees a process one session let go of: killed when no other session uses it, otherwise the
  // agent is asked to forget that session and the process runs on. Call with no tier lock held.
  void release_process(std::shared_ptr<AcpClient> client, const std::string& process_label,
                       const std::string& session_id, const std::optional<std::string>& agent_session_id);
  std::optional<Json> describe_session_process(const std::string& session_id);

  // ---- idle recycling (session_manager/idle_recycle.hpp) and full recycling (session_manager/control.hpp) ----
  void run_idle_recycle_pass(const AppHandle& app);
  // Waits for the turns in flight to end, after their agents were ended.
  void recycle_all_agents(const AppHandle& app, const std::string& reason);

  // ---- turns (session_manager/turn.hpp) ----
  Result<SessionSnapshot> send(const AppHandle& app, SendRequest request);
  Result<SessionSnapshot> interject(const AppHandle& app, InterjectRequest request);
  Result<SessionSnapshot> stop_turn(const AppHandle& app, std::optional<std::string> session_id);

  // ---- answers (session_manager/answers.hpp) ----
  Result<SessionSnapshot> resolve_permission(const AppHandle& app, PermissionAnswer answer);
  Result<SessionSnapshot> resolve_plan(const AppHandle& app, std::optional<std::string> session_id,
                                       std::optional<uint64_t> rpc_id, const std::string& decision,
                                       std::optional<std::string> feedback);
  Result<SessionSnapshot> resolve_ask_user(const AppHandle& app, std::optional<std::string> session_id,
                                           std::optional<uint64_t> rpc_id, const std::string& decision,
                                           std::optional<Json> answers);

  // ---- the exit (session_manager/prompt_task.hpp) ----
  // Every turn in flight cut, its answer so far and its end row saved.
  void cut_turns_for_exit(const AppHandle& app);

  // ---- what a failed save left kept (session_manager/turn_journal.hpp) ----
  // From now on a store write that goes through saves again what the chats keep unsaved.
  void save_kept_unsaved_after_store_writes();
  // Saves again what the chats keep unsaved; what is still kept, per chat.
  std::vector<KeptUnsaved> save_kept_unsaved(const AppHandle& app);

  // ---- live session changes (session_manager/control.hpp) ----
  SessionSnapshot disconnect(const AppHandle& app);
  Status set_model(const std::string& model_id);
  LiveSettingChange set_live_effort(const std::string& effort);
  LiveSettingChange set_live_mode(const std::string& mode);
  Result<bool> save_kept_live_settings(const std::string& session_id);

  // ---- the periodic passes (session_manager/watchdog.hpp, idle_recycle.hpp, prewarm.hpp) ----
  // Stops the stall watchdog and the idle recycling; returns once neither pass runs (the exit calls it
  // before it ends the agents, so no pass parks or marks what is being ended). No pre-warm starts after
  // it, but one in progress is not waited for: it ends once the agent it is starting is ended.
  void halt_periodic_passes();
  // The same, and a pre-warm in progress waited for.
  void stop_periodic_passes();
};

}  // namespace morvet
