// The session manager's operations, each handed over to the component that holds it.
#include "session_manager/manager.hpp"

#include "session_manager/answers.hpp"
#include "session_manager/connect.hpp"
#include "session_manager/control.hpp"
#include "session_manager/delete.hpp"
#include "session_manager/idle_recycle.hpp"
#include "session_manager/journal_door.hpp"
#include "session_manager/kept_rows.hpp"
#include "session_manager/live_ids.hpp"
#include "session_manager/live_settings.hpp"
#include "session_manager/prewarm.hpp"
#include "session_manager/process.hpp"
#include "session_manager/process_transit.hpp"
#include "session_manager/prompt_task.hpp"
#include "session_manager/rewind.hpp"
#include "session_manager/session_core.hpp"
#include "session_manager/title_refine.hpp"
#include "session_manager/turn.hpp"
#include "session_manager/watchdog.hpp"

namespace morvet {

namespace {

// What an act answers, once the manager has checked that every agent process it started and that still
// runs is in a tier (or held by an act between two): a path that dropped one is logged at once, naming the
// act after which it was found.
template <class T>
T checked_after(SessionCore& m, std::string_view act, T answer) {
  // The act has already run here: its result is an argument, evaluated before this body. The check
  // thus sees the tiers as the act left them, after a failed act as well as a successful one, and
  // the answer passes through unchanged.
  check_every_agent_tiered(m, act);
  return answer;
}

}  // namespace

// The core has to be owned by a shared_ptr: delayed work takes weak_from_this of it, as the later
// save of a taken-back answer does, and that pointer would be empty for a core held any other way.
SessionManager::SessionManager(SessionTimings timings) : core_(std::make_shared<SessionCore>(timings)) {}

// Gives up only this manager's share of the core, so a task still holding one keeps the core
// alive. The periodic passes have their own call to end them, stop_periodic_passes.
SessionManager::~SessionManager() = default;

// ---- the neighbouring modules' services ----

void SessionManager::set_image_describer(std::shared_ptr<HostImageDescriber> describer) {
  core_->image_describer = std::move(describer);
}

void SessionManager::set_mcp_servers_for_project(std::function<Result<Json>(const std::string& project_path)> servers) {
  core_->mcp_servers_for_project = std::move(servers);
}

void SessionManager::set_has_official_credentials(std::function<bool()> has_credentials) {
  core_->has_official_credentials = std::move(has_credentials);
}

void SessionManager::set_events_app(const AppHandle& app) { core_->set_events_app(app); }

// ---- the sessions as they are ----

SessionSnapshot SessionManager::live_snapshot() { return build_session_snapshot(*core_); }

// The session id is read first and the sessions index is searched afterwards, so a live chat with
// no record in the index gives a session id with no project id.
LiveSessionIds SessionManager::live_session_ids() { return snapshot_session_ids(*core_); }

// Empty both for a chat found in no tier and for one with no prompt running. The id is copied out
// while the entry is reachable, so the turn may have ended by the time the caller looks at it.
std::optional<std::string> SessionManager::turn_in_flight(const std::string& session_id) {
  std::optional<std::string> turn;
  core_->with_session_entry(session_id, [&](SessionEntry& e, SessionTier) {
    if (e.turn.prompt_in_flight) turn = e.turn.turn_id;
  });
  return turn;
}

std::optional<SessionSnapshot> SessionManager::session_snapshot(const std::string& session_id) {
  // The snapshot is built inside the callback because the entry may be used only there; what is
  // returned is a separate value, not a view of the entry.
  std::optional<SessionSnapshot> snap;
  core_->with_session_entry(session_id, [&](SessionEntry& e, SessionTier) { snap = build_runtime_snapshot(e); });
  return snap;
}

WarmProcesses SessionManager::warm_processes() { return core_->warm_processes(); }

bool SessionManager::any_session_busy() { return core_->any_session_busy(); }

// ---- connect ----

Result<SessionSnapshot> SessionManager::connect(const AppHandle& app, std::optional<std::string> project_path,
                                                std::optional<std::string> session_id,
                                                std::optional<std::string> connect_mode) {
  // Set before the connect, since paths that are given no app, such as the save of a live setting,
  // emit through the core's events_app().
  core_->set_events_app(app);
  auto answer = [&] {
    ChatRowsClaim claim;
    if (session_id) claim = await_chat_saves(*core_, *session_id);
    // Let go by the connect across its waits on the agent.
    ConnectHold connect_hold(core_->connect_lock());
    // The wait for the chat's saves comes before the connect lock, so other connects are not held
    // up by it. On return the locals go in reverse order: the hold first, then the claim on the
    // chat's rows.
    return connect_session(*core_, app, std::move(project_path), std::move(session_id), std::move(connect_mode),
                           connect_hold);
  }();
  return checked_after(*core_, "connect", std::move(answer));
}

// ---- the process tiers (session_manager/process.hpp) ----

std::optional<Json> SessionManager::describe_session_process(const std::string& session_id) {
  // The morvet:: prefix is needed wherever a member shares its name with the free function: inside
  // the class the plain name finds the member, which takes no core, and the call would not
  // compile.
  return morvet::describe_session_process(*core_, session_id);
}

// ---- the pre-warm slot ----

void SessionManager::prewarm_agent_process(bool force) { morvet::prewarm_agent_process(core_, force); }

// ---- full recycling ----

void SessionManager::recycle_all_agents(const AppHandle& app, const std::string& reason) {
  morvet::recycle_all_agents(*core_, app, reason);
  // This act answers nothing, so the check is called directly instead of through checked_after,
  // which needs a value to hand on.
  check_every_agent_tiered(*core_, "recycle_all_agents");
}

// ---- turns ----

Result<SessionSnapshot> SessionManager::send(const AppHandle& app, SendRequest request) {
  return checked_after(*core_, "send", send_turn(*core_, app, std::move(request)));
}

Result<SessionSnapshot> SessionManager::interject(const AppHandle& app, InterjectRequest request) {
  return interject_turn(*core_, app, std::move(request));
}

Result<SessionSnapshot> SessionManager::stop_turn(const AppHandle& app, std::optional<std::string> session_id) {
  return checked_after(*core_, "stop", stop_session_turn(*core_, app, std::move(session_id)));
}

Status SessionManager::delete_session(const AppHandle& app, const std::string& session_id) {
  return checked_after(*core_, "delete", delete_chat(*core_, app, session_id));
}

void SessionManager::finish_cut_deletes() { finish_cut_chat_deletes(); }

// ---- answers ----

Result<SessionSnapshot> SessionManager::resolve_permission(const AppHandle& app, PermissionAnswer answer) {
  return morvet::resolve_permission(*core_, app, std::move(answer));
}

Result<SessionSnapshot> SessionManager::resolve_plan(const AppHandle& app, std::optional<std::string> session_id,
                                                     std::optional<uint64_t> rpc_id, const std::string& decision,
                                                     std::optional<std::string> feedback) {
  return morvet::resolve_plan(*core_, app, std::move(session_id), rpc_id, decision, std::move(feedback));
}

Result<SessionSnapshot> SessionManager::resolve_ask_user(const AppHandle& app, std::optional<std::string> session_id,
                                                         std::optional<uint64_t> rpc_id, const std::string& decision,
                                                         std::optional<Json> answers) {
  return morvet::resolve_ask_user(*core_, app, std::move(session_id), rpc_id, decision, std::move(answers));
}

// ---- live session changes ----

void SessionManager::soft_respawn_live_sessions(const AppHandle& app, const std::string& reason) {
  morvet::soft_respawn_live_sessions(*core_, app, reason);
  check_every_agent_tiered(*core_, "soft respawn");
}

void SessionManager::soft_respawn_after_settings(const AppHandle& app) {
  morvet::soft_respawn_after_settings(*core_, app);
}

void SessionManager::push_mcp_servers_to_sessions(const AppHandle& app) {
  morvet::push_mcp_servers_to_sessions(*core_, app);
}

void SessionManager::apply_permission_policy(const AppHandle& app, const std::string& policy_text) {
  morvet::apply_permission_policy(*core_, app, policy_text);
}

SessionSnapshot SessionManager::disconnect(const AppHandle& app) {
  return checked_after(*core_, "disconnect", disconnect_live_session(*core_, app));
}

Status SessionManager::set_model(const std::string& model_id) { return set_live_model(*core_, model_id); }

LiveSettingChange SessionManager::set_live_effort(const std::string& effort) {
  // A failed save does not show in the return value: the live entry is changed all the same, and
  // the failure is told in last_error. Setting "high" over "low" gives true in the answer's first
  // field; setting "high" again gives false, yet the record is written both times.
  return set_live_session_effort(*core_, effort);
}

// Shares one save lock with the effort change, so the two are saved in turn. If an earlier effort
// save failed, this one writes the kept effort along with the new mode.
LiveSettingChange SessionManager::set_live_mode(const std::string& mode) { return set_live_session_mode(*core_, mode); }

// ---- titles and rewind ----

void SessionManager::set_live_session_title(const AppHandle& app, const std::string& session_id,
                                            std::string_view title) {
  morvet::set_live_session_title(*core_, app, session_id, title);
}

void SessionManager::spawn_session_title_refine(const AppHandle& app, std::string session_id, std::string message) {
  // Shares ownership of the core and moves the strings in, so work that outlasts this call need
  // not rely on the manager or on the caller's arguments.
  morvet::spawn_session_title_refine(core_, app, std::move(session_id), std::move(message));
}

Result<Json> SessionManager::rewind_to_prompt_index(const AppHandle& app, uint32_t target_prompt_index,
                                                    bool restore_files, const std::optional<std::string>& session_id) {
  return morvet::rewind_to_prompt_index(*core_, app, target_prompt_index, restore_files, session_id);
}

Result<SessionSnapshot> SessionManager::rewind_drop_last_user_turn(const AppHandle& app,
                                                                   const std::optional<std::string>& session_id) {
  return morvet::rewind_drop_last_user_turn(*core_, app, session_id);
}

// ---- the periodic passes ----

void SessionManager::start_periodic_passes(const AppHandle& app, std::chrono::milliseconds prewarm_delay) {
  start_session_watchdog(core_, app);
  start_idle_recycle_loop(core_, app);
  prewarm_after_startup(core_, prewarm_delay);
}

void SessionManager::halt_periodic_passes() {
  cancel_startup_prewarm(*core_);
  stop_session_watchdog(*core_);
  stop_idle_recycle_loop(*core_);
}

void SessionManager::stop_periodic_passes() {
  // Halting comes first, so the startup pre-warm is already cancelled when the last step stops it.
  halt_periodic_passes();
  stop_startup_prewarm(*core_);
}

// ---- other folders' writes of a chat's journal (session_manager/journal_door.hpp) ----

ChatJournalDoor SessionManager::journal_door() const { return journal_door_of(core_); }

ChatJournalDoor chat_journal_door(const std::shared_ptr<SessionManager>& sessions) {
  // A null manager gives a default-made door, so callers need no null check of their own before
  // asking.
  return sessions ? sessions->journal_door() : ChatJournalDoor{};
}

// ---- the exit (session_manager/prompt_task.hpp) ----

void SessionManager::cut_turns_for_exit(const AppHandle& app, std::chrono::milliseconds tails_within) {
  morvet::cut_turns_for_exit(*core_, app, tails_within);
}

void SessionManager::close_cut_turns_at_exit(const AppHandle& app, std::chrono::milliseconds wait) {
  morvet::close_cut_turns_at_exit(*core_, app, wait);
}

void SessionManager::wait_for_turn_tasks_at_exit(std::chrono::milliseconds time_left) {
  // The manager keeps no total of the time spent across the exit's calls; the caller works out
  // what is left and passes it in.
  core_->wait_for_turn_tasks_at_exit(time_left);
}

// ---- what a failed save left kept (session_manager/kept_rows.hpp) ----

void SessionManager::save_kept_unsaved_after_store_writes() { morvet::save_kept_unsaved_after_store_writes(core_); }

// Covers refused effort and mode saves as well as rows: those values stay in the entry's
// unsaved_settings until a save succeeds.
std::vector<KeptUnsaved> SessionManager::save_kept_unsaved(const AppHandle& app) {
  return morvet::save_kept_unsaved(*core_, app);
}

}  // namespace morvet
