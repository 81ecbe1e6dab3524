// The session core: the manager's tables, timings, services and locks, and the lookups over its tiers that
// every component of session_manager/ works with.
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
#include "session_manager/chat_acts.hpp"
#include "session_manager/lock_order.hpp"
#include "session_manager/manager_types.hpp"
#include "session_manager/snapshots.hpp"
#include "session_manager/tool_identity.hpp"
#include "session_manager/types.hpp"

namespace morvet {

class HostImageDescriber;

// The manager's tables (session_manager/tables.hpp, for the files of session_manager/ only).
class SessionTables;

// What every component of the session manager works with: the tables, the timings, the services of
// neighbouring modules, the connect lock and the lookups over the tiers. The operations are the
// components' (their headers say which); SessionManager (manager.hpp) is their face to other folders.
class SessionCore : public std::enable_shared_from_this<SessionCore> {
 public:
  // Made and owned by the manager (manager.hpp), shared with the tasks its components start; the folder's
  // tests make one alone to drive a component.
  explicit SessionCore(SessionTimings timings = {});
  ~SessionCore();
  SessionCore(const SessionCore&) = delete;
  SessionCore& operator=(const SessionCore&) = delete;
  // Services of neighbouring modules, installed through the manager by the application setup (tests
  // install fakes).
  // The host image step of send; none means no step.
  std::shared_ptr<HostImageDescriber> image_describer;
  // The MCP server list a session of a project gets; none sends an empty list.
  std::function<Result<Json>(const std::string& project_path)> mcp_servers_for_project;
  // Whether official credentials exist (the official auxiliary rules block needs them); none: no.
  std::function<bool()> has_official_credentials;

  const SessionTimings& timings() const { return timings_; }
  // The tables the core owns; only the files of session_manager/ see inside (session_manager/tables.hpp).
  SessionTables& tables() { return *tables_; }

  // The connect lock: held by a connect between its waits (it lets it go across each wait on its agent or
  // its chat's saves), by a send until its turn has started, by a change that takes the live agent away
  // (the soft respawn) and by the recycle of every agent's move, so that none lands between a send's look
  // at the live process and the start of its turn.
  // Ranked (session_manager/lock_order.hpp); the caller takes it by a scoped lock (ConnectHold).
  RankedMutex& connect_lock() { return connect_lock_; }
  // The live settings' save lock: held by a change of the live effort or mode (session_manager/control.hpp)
  // and by a save of what an earlier one kept, so that they are saved one at a time in the order of their
  // changes. Never taken under a table's lock (ranked after the connect lock).
  RankedMutex& live_setting_saves_lock() { return live_setting_saves_; }
  // The connects and sends under way, by chat: a whole connect and a send until its turn has started
  // count as one of their chat's, which that chat's delete waits for (and no other chat's).
  ChatActs& chat_acts() { return chat_acts_; }

  // The handle events tasks use when they were started without one (pre-warmed processes); connect sets it.
  void set_events_app(const AppHandle& app);
  AppHandle events_app();

  // Runs `fn` on the entry of that session under its tier's lock (live slot first, then the
  // background map; never both at once). False when no tier holds it.
  bool with_session_entry(const std::string& session_id, const std::function<void(SessionEntry&, SessionTier)>& fn);
  // The same where the caller must never wait long for a tier's lock (the chat's journal writer, which an act
  // may wait for while it holds one): false, with `fn` not run, when a tier's lock it needed stayed held for
  // `wait`; true once it has looked, whether a tier held the entry or not.
  bool with_session_entry_within(const std::string& session_id, std::chrono::microseconds wait,
                                 const std::function<void(SessionEntry&, SessionTier)>& fn);
  // The same for the entry that carries the process label.
  bool with_process_entry(const std::string& process_label, const std::function<void(SessionEntry&, SessionTier)>& fn);
  // Runs `fn` on the live slot, empty or not, under its lock.
  void with_live_slot(const std::function<void(std::optional<SessionEntry>&)>& fn);

  // True when a record of another session (live, background or parked) carries the process label.
  bool process_in_use(const std::string& process_label, const std::string& except_session_id);
  // The sessions whose agent process runs, per tier (the tiers read in one hold of the tier moves).
  WarmProcesses warm_processes();
  // Their number, with the processes acts hold between two tiers that the limit counts: what the process
  // limit is judged on.
  uint32_t count_warm_processes();
  // True when a live or background session is in a turn, connecting or waiting for an answer.
  bool any_session_busy();

  // Waits, at most the turn-task bound of the timings, for the turns started so far to end; those
  // still running are let go with a log line naming `why`.
  void wait_for_turn_tasks(std::string_view why);
  // The same at the exit, with the exit's bound or what is left of the exit's time when that is shorter.
  void wait_for_turn_tasks_at_exit(std::chrono::milliseconds time_left = std::chrono::milliseconds::max());

 private:
  // Declared first, so that it goes last: the tables' timers and the turns stop before anything else goes.
  std::unique_ptr<SessionTables> tables_;
  SessionTimings timings_;
  std::mutex app_mu_;
  AppHandle events_app_;
  // Serialises the connects' steps and the start of turns (connect_context.hpp: OutsideConnectLock).
  RankedMutex connect_lock_{kConnectsRank};
  // The live settings' saves, one at a time in the order of their changes (never under a table's lock).
  RankedMutex live_setting_saves_{kLiveSettingSavesRank};
  ChatActs chat_acts_;
};

// The manager's tables, for the files of session_manager/ (session_manager/tables.hpp says what they hold).
inline SessionTables& tables(SessionCore& m) { return m.tables(); }

// ---- the live snapshot and its emits (the emitters: session_manager/snapshots.hpp) ----
SessionSnapshot build_session_snapshot(SessionCore& m);
void emit_session_refresh(SessionCore& m, const AppHandle& app, const std::string& session_id);
// The live snapshot, built and emitted under the emit lock, so that an older one never lands after it.
void emit_live_state_in_order(SessionCore& m, const AppHandle& app);
void touch_session_activity(SessionCore& m, const std::string& session_id);
// Edits the live entry and emits its snapshot, ordered against the agent's events (under the emit lock).
SessionSnapshot finish_live_entry(SessionCore& m, const AppHandle& app, const std::function<void(SessionEntry&)>& edit);

}  // namespace morvet
