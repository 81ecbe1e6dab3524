// The session manager's operations, each handed over to the component that holds it.
#include "session_manager/manager.hpp"

#include "session_manager/answers.hpp"
#include "session_manager/connect.hpp"
#include "session_manager/prewarm.hpp"
#include "session_manager/process.hpp"
#include "session_manager/prompt_task.hpp"
#include "session_manager/turn.hpp"
#include "session_manager/watchdog.hpp"

namespace morvet {

SessionManager::SessionManager(SessionTimings timings) : SessionCore(timings) {}

// ---- connect ----

Result<SessionSnapshot> SessionManager::connect(const AppHandle& app, std::optional<std::string> project_path,
                                                std::optional<std::string> session_id,
                                                std::optional<std::string> connect_mode) {
  set_events_app(app);
  auto whole_connect = lock_connects();
  return connect_session(*this, app, std::move(project_path), std::move(session_id), std::move(connect_mode));
}

// ---- the process tiers (session_manager/process.hpp) ----

void SessionManager::demote_live_session() { morvet::demote_live_session(*this); }

void SessionManager::park_background_session(const std::string& session_id) {
  morvet::park_background_session(*this, session_id);
}

std::optional<SessionEntry> SessionManager::unpark_session(const std::string& session_id) {
  return morvet::unpark_session(*this, session_id);
}

void SessionManager::release_live_slot(const AppHandle& app) { morvet::release_live_slot(*this, app); }

void SessionManager::park_idle_background_sessions() { morvet::park_idle_background_sessions(*this); }

void SessionManager::prune_dead_parked_processes() { morvet::prune_dead_parked_processes(*this); }

void SessionManager::prune_dead_background_sessions() { morvet::prune_dead_background_sessions(*this); }

Status SessionManager::ensure_promptable(const AppHandle& app, const std::string& session_id) {
  return morvet::ensure_promptable(*this, app, session_id);
}

void SessionManager::recycle_for_process_limit(const AppHandle& app, uint32_t count) {
  morvet::recycle_for_process_limit(*this, app, count);
}

void SessionManager::evict_sessions(const std::shared_ptr<AcpClient>& client,
                                    const std::vector<std::string>& agent_session_ids) {
  morvet::evict_sessions(*this, client, agent_session_ids);
}

void SessionManager::release_process(std::shared_ptr<AcpClient> client, const std::string& process_label,
                                     const std::string& session_id,
                                     const std::optional<std::string>& agent_session_id) {
  morvet::release_process(*this, std::move(client), process_label, session_id, agent_session_id);
}

std::optional<Json> SessionManager::describe_session_process(const std::string& session_id) {
  return morvet::describe_session_process(*this, session_id);
}

// ---- idle and full recycling ----

void SessionManager::run_idle_recycle_pass(const AppHandle& app) { morvet::run_idle_recycle_pass(*this, app); }

void SessionManager::recycle_all_agents(const AppHandle& app, const std::string& reason) {
  morvet::recycle_all_agents(*this, app, reason);
}

// ---- turns ----

Result<SessionSnapshot> SessionManager::send(const AppHandle& app, SendRequest request) {
  return send_turn(*this, app, std::move(request));
}

Result<SessionSnapshot> SessionManager::interject(const AppHandle& app, InterjectRequest request) {
  return interject_turn(*this, app, std::move(request));
}

Result<SessionSnapshot> SessionManager::stop_turn(const AppHandle& app, std::optional<std::string> session_id) {
  return stop_session_turn(*this, app, std::move(session_id));
}

// ---- answers ----

Result<SessionSnapshot> SessionManager::resolve_permission(const AppHandle& app, PermissionAnswer answer) {
  return morvet::resolve_permission(*this, app, std::move(answer));
}

Result<SessionSnapshot> SessionManager::resolve_plan(const AppHandle& app, std::optional<std::string> session_id,
                                                     std::optional<uint64_t> rpc_id, const std::string& decision,
                                                     std::optional<std::string> feedback) {
  return morvet::resolve_plan(*this, app, std::move(session_id), rpc_id, decision, std::move(feedback));
}

Result<SessionSnapshot> SessionManager::resolve_ask_user(const AppHandle& app, std::optional<std::string> session_id,
                                                         std::optional<uint64_t> rpc_id, const std::string& decision,
                                                         std::optional<Json> answers) {
  return morvet::resolve_ask_user(*this, app, std::move(session_id), rpc_id, decision, std::move(answers));
}

// ---- live session changes ----

SessionSnapshot SessionManager::disconnect(const AppHandle& app) { return disconnect_live_session(*this, app); }

Status SessionManager::set_model(const std::string& model_id) { return set_live_model(*this, model_id); }

LiveSettingChange SessionManager::set_live_effort(const std::string& effort) {
  return set_live_session_effort(*this, effort);
}

LiveSettingChange SessionManager::set_live_mode(const std::string& mode) { return set_live_session_mode(*this, mode); }

Result<bool> SessionManager::save_kept_live_settings(const std::string& session_id) {
  return morvet::save_kept_live_settings(*this, session_id);
}

// ---- the periodic passes ----

void SessionManager::halt_periodic_passes() {
  cancel_startup_prewarm(*this);
  stop_session_watchdog(*this);
  stop_idle_recycle_loop(*this);
}

void SessionManager::stop_periodic_passes() {
  halt_periodic_passes();
  stop_startup_prewarm(*this);
}

// ---- the exit (session_manager/prompt_task.hpp) ----

void SessionManager::cut_turns_for_exit(const AppHandle& app) { morvet::cut_turns_for_exit(*this, app); }

// ---- what a failed save left kept (session_manager/turn_journal.hpp) ----

void SessionManager::save_kept_unsaved_after_store_writes() {
  morvet::save_kept_unsaved_after_store_writes(shared_from_this());
}

std::vector<KeptUnsaved> SessionManager::save_kept_unsaved(const AppHandle& app) {
  return morvet::save_kept_unsaved(*this, app);
}

}  // namespace morvet
