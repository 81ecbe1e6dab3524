// The session manager's tables, each tier a small class that owns its lock, and the order those locks are
// taken in; for the files of session_manager/ and their tests, no other folder includes it.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "acp/agent_ending.hpp"
#include "core/locked_state.hpp"
#include "core/thread_group.hpp"
#include "net/runtime.hpp"
#include "session_manager/chat_journal_writer.hpp"
#include "session_manager/lock_order.hpp"
#include "session_manager/tool_identity.hpp"
#include "session_manager/types.hpp"

namespace morvet {

// The lock order: a path that holds more than one of these locks takes them in the order of their ranks
// (the session tables' band, session_manager/lock_order.hpp) and never the other way round, so no two paths
// wait on each other. Each is held only while its `with` runs, so a lock never outlives the
// call that took it and no caller names a mutex. Each `with` checks the order on its thread before it
// takes its lock (session_manager/lock_order.hpp): a take against it aborts, naming both locks.

// One tier's state behind its own lock (core/locked_state.hpp), ranked by its place in the order: `with`
// runs `fn` on the state under the lock and hands back what `fn` returns.
template <class State, const LockRank& Rank>
class LockedTier : public LockedState<State> {
 public:
  LockedTier() : LockedState<State>(Rank) {}
};

// The live slot: the one session the window shows, or none.
class LiveTier : public LockedTier<std::optional<SessionEntry>, kLiveRank> {
 public:
  // The live session's id; none without a live session.
  std::optional<std::string> session_id() {
    return with(
        [](const std::optional<SessionEntry>& slot) { return slot ? std::optional(slot->session_id) : std::nullopt; });
  }
};
// The background table: sessions with a turn running (or a process kept) that are not live, by session id.
class BackgroundTier : public LockedTier<std::map<std::string, SessionEntry>, kBackgroundRank> {};
// The parked table: idle sessions' warm processes, by session id.
class ParkedTier : public LockedTier<std::map<std::string, ParkedProcess>, kParkedRank> {};
// The pre-warm slot: one process started before any session asks for it.
class PrewarmTier : public LockedTier<PrewarmSlot, kPrewarmRank> {};
// The rows chats keep unsaved while no tier holds an entry of theirs (parked, reset, their process reused
// or let go), by session id: they belong to the chat, not to the entry. Last of the tables' locks, so an entry
// leaving a tier hands its rows over under that tier's lock. The pass that saves them writes with no lock
// held, a chat's rows taken out meanwhile (`ChatKeptRows::saving`): `with_when` waits for such a change.
class KeptRowsTier {
 public:
  using State = std::map<std::string, ChatKeptRows>;
  template <class Fn>
  decltype(auto) with(Fn&& fn) {
    LockRankHeld ranked(kKeptRowsRank);
    const ToldOnRelease told{changed_};
    std::lock_guard<std::mutex> g(mu_);
    return std::forward<Fn>(fn)(state_);
  }
  // `fn` on the state once `ready` holds for it. The wait lasts as long as another thread's write, so the
  // caller holds no table lock (that lock would be held as long).
  template <class Ready, class Fn>
  decltype(auto) with_when(Ready&& ready, Fn&& fn) {
    expect_no_table_lock("a wait for the rows a chat keeps");
    LockRankHeld ranked(kKeptRowsRank);
    const ToldOnRelease told{changed_};
    std::unique_lock<std::mutex> g(mu_);
    changed_.wait(g, [&] { return ready(std::as_const(state_)); });
    return std::forward<Fn>(fn)(state_);
  }
  // `fn` on the state and whether `ready` held for it, once it holds or `until` has passed.
  template <class Ready, class Fn>
  decltype(auto) with_when_until(Ready&& ready, std::chrono::steady_clock::time_point until, Fn&& fn) {
    expect_no_table_lock("a wait for the rows a chat keeps");
    LockRankHeld ranked(kKeptRowsRank);
    const ToldOnRelease told{changed_};
    std::unique_lock<std::mutex> g(mu_);
    const bool held = changed_.wait_until(g, until, [&] { return ready(std::as_const(state_)); });
    return std::forward<Fn>(fn)(state_, held);
  }

 private:
  // Every change is told to the waiters once the lock is let go.
  struct ToldOnRelease {
    std::condition_variable& changed;
    ~ToldOnRelease() { changed.notify_all(); }
  };
  std::mutex mu_;
  std::condition_variable changed_;
  State state_;
};

// An agent process an act holds between two tiers: a connect's new or adopted process until it lands in
// the live entry, a pre-warm's until it lands in the pool, a deleted chat's agent within its grace.
struct TransitProcess {
  std::shared_ptr<AcpClient> client;
  std::string label;
  // Whether the process limit counts it (a pre-warm's does not, as the pool is not counted).
  bool counted = true;
  // The chat whose connect holds it; empty for the others. A disconnect, delete or recycle ends the
  // connect through it, so the connect's waits on its agent end with the process.
  std::string connecting_chat;
};
// An agent process a move sent its kill and took out of every tier: counted by the limit until its end
// has been awaited or its bound has passed, as the kill inside the move counted it while it waited.
struct EndingProcess {
  std::shared_ptr<AcpClient> client;
  std::shared_ptr<AgentEnding> ending;
  std::chrono::steady_clock::time_point counted_until;
  bool counts(std::chrono::steady_clock::time_point now) const { return now < counted_until && !ending->ended(); }
};

struct TierMovesState {
  // Every agent process the manager started and that may still run, to check that each one running is in a
  // tier (held, as the agent's reader holds a dropped client's process running); those that ended are let
  // go at the next start.
  std::vector<std::shared_ptr<AcpClient>> started;
  std::vector<TransitProcess> transit;
  std::vector<EndingProcess> ending;
};

// The ends of the agents this thread's hold of the tier moves sent their kills, awaited once the hold is
// let go (`TierMoves::with` makes one): the act returns only when they are gone, and no move waits on a
// process. An act that holds another lock around its moves makes one before it, so the ends are awaited
// after that lock too; the outermost one on the thread awaits them.
class EndsAfterRelease {
 public:
  EndsAfterRelease() { ++depth(); }
  EndsAfterRelease(const EndsAfterRelease&) = delete;
  EndsAfterRelease& operator=(const EndsAfterRelease&) = delete;
  ~EndsAfterRelease() {
    if (--depth() > 0) return;
    std::vector<std::shared_ptr<AgentEnding>> taken = std::move(pending());
    pending().clear();
    for (const auto& e : taken) e->await();
  }
  static void note(std::shared_ptr<AgentEnding> ending) { pending().push_back(std::move(ending)); }

 private:
  static std::vector<std::shared_ptr<AgentEnding>>& pending() {
    thread_local std::vector<std::shared_ptr<AgentEnding>> list;
    return list;
  }
  static int& depth() {
    thread_local int n = 0;
    return n;
  }
};

// The tier moves: held by every path for the whole of a move of an agent process from one tier to another
// or out of them (to its end), and by the counts over the tiers, so that no count falls between two
// tables and no process is dropped between them. First of the tables' locks. A path holding it may call
// another that takes it: on its own thread `with` only runs `fn`; a step that must run inside a move takes
// the `TierMovesState&` its caller's hold was handed, as its proof (demote_live_session's). It is never
// held across an agent request, a wait on the disk (the kept rows' `with_when` refuses it as any table
// lock) or a process's end: a process that leaves every tier is sent its kill in the move and counted
// until it ends (`end_agent_process`), and its end is awaited once the hold is let go.
class TierMoves {
 public:
  template <class Fn>
  decltype(auto) with(Fn&& fn) {
    if (owner_.load() == std::this_thread::get_id()) return std::forward<Fn>(fn)(state_);
    // Made last, after the lock is let go.
    const EndsAfterRelease ends;
    LockRankHeld ranked(kTierMovesRank);
    std::lock_guard<std::mutex> g(mu_);
    const Owned owned{owner_};
    return std::forward<Fn>(fn)(state_);
  }

 private:
  struct Owned {
    std::atomic<std::thread::id>& owner;
    explicit Owned(std::atomic<std::thread::id>& o) : owner(o) { owner.store(std::this_thread::get_id()); }
    ~Owned() { owner.store(std::thread::id()); }
  };
  std::mutex mu_;
  std::atomic<std::thread::id> owner_{};
  TierMovesState state_;
};

// The acts after which the manager checks that every agent process it started and that runs is in a tier,
// for one checking thread at a time: no act waits for the check, which may wait on a table lock that another
// path holds across a stuck save. The acts are kept by kind, so the queue stays as small as their names.
class TierCheckQueue {
 public:
  // Notes `act`; true when no checking thread runs, and the caller is to start one.
  bool note(std::string act) {
    std::lock_guard<std::mutex> g(mu_);
    acts_.insert(std::move(act));
    return !std::exchange(running_, true);
  }
  // The acts noted since the last take; none when there are none, and the checking thread is to end.
  std::set<std::string> take() {
    std::lock_guard<std::mutex> g(mu_);
    std::set<std::string> out = std::exchange(acts_, {});
    if (out.empty()) running_ = false;
    return out;
  }

 private:
  std::mutex mu_;
  std::set<std::string> acts_;
  bool running_ = false;
};

// The emit order: held from taking a live snapshot to emitting it by the paths that race each other (the
// connect and the agent's events), so that an older snapshot never lands after a newer one. Next after the
// tier moves in the tables' locks.
class EmitOrder {
 public:
  template <class Fn>
  decltype(auto) with(Fn&& fn) {
    LockRankHeld ranked(kEmitOrderRank);
    std::lock_guard<std::mutex> g(mu_);
    return std::forward<Fn>(fn)();
  }

 private:
  std::mutex mu_;
};

// The manager's tables. They are the manager's own: the files of session_manager/ reach them here, every
// other folder through the manager's operations.
class SessionTables {
 public:
  TierMoves tier_moves;
  TierCheckQueue tier_checks;
  EmitOrder emit_order;
  LiveTier live;
  BackgroundTier background;
  ParkedTier parked;
  PrewarmTier prewarm;
  KeptRowsTier kept;
  ToolIdentityMap tool_identities;
  // The threads of the turns in flight (prompt tasks and mock replies).
  ThreadGroup turn_tasks{"morvet_gui_lib::session_manager::turn_tasks", "turn task"};
  // Each chat's journal writer, whose saves run on threads of the turns.
  ChatJournalWriters journal_writers{turn_tasks};
  // The periodic passes over the tables, last so that they stop before the tables go.
  runtime::Timer watchdog_timer;
  runtime::Timer idle_recycle_timer;
  // The pre-warm a moment after the app's start.
  runtime::Timer prewarm_timer;
};

}  // namespace morvet
