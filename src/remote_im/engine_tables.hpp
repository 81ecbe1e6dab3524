// The inbound engine's shared tables, each owning its ranked lock (remote_im/lock_ranks.hpp): the started instances,
// the pending picks, the rate limits with the refusals told, and the running turns with what a stop or a restart takes.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "account/profiles.hpp"
#include "core/locked_state.hpp"
#include "remote_im/connector.hpp"
#include "remote_im/headless_turn.hpp"
#include "remote_im/inbound.hpp"
#include "remote_im/lock_ranks.hpp"
#include "remote_im/picks.hpp"
#include "remote_im/rate_limiter.hpp"

namespace morvet {

// The numbered menu a scope (and its sender) answers next.
struct PendingPick {
  // ConfirmAccount: a switch of the machine's account waits for the admin's "yes".
  enum class Kind { Project, Session, Account, ConfirmAccount };
  Kind kind = Kind::Project;
  std::vector<SessionListEntry> sessions;
  std::vector<SavedAccount> accounts;
  std::string account_id;
};

// The instances the bridge started, by id.
class EngineInstances {
 public:
  void put(const ChannelInstanceConfig& config);
  std::optional<ChannelInstanceConfig> find(const std::string& id) const;

 private:
  friend struct RemoteImSeam;  // a test's change of an entry in place (remote_im/test_seam.hpp)
  mutable LockedState<std::map<std::string, ChannelInstanceConfig>> by_id_{kEngineInstancesRank};
};

// The numbered menus waiting for their answer, by scope key and by sender key.
class PendingPicks {
 public:
  void remember(const std::string& scope_key, const std::string& sender_key, PendingPick pick);
  void forget(const std::string& key);
  // Both keys at once, as one change.
  void forget(const std::string& scope_key, const std::string& sender_key);
  // The scope's pick, else the sender's.
  std::optional<PendingPick> lookup(const std::string& scope_key, const std::string& sender_key) const;

 private:
  mutable LockedState<std::map<std::string, PendingPick>> picks_{kPendingPicksRank};
};

// The inbound rate limits and the senders told of their refusal.
class EngineRateGate {
 public:
  explicit EngineRateGate(RateClock::time_point start)
      : state_(kEngineRateGateRank, Limits{InboundRateLimiter(start), {}}) {}
  // A prune of the scope buckets and the turn taken from the bridge and the scope, at `now()`, as one
  // change: none when allowed, else the wait.
  std::optional<std::chrono::duration<double>> take_turn(const std::string& scope_key,
                                                         const std::function<RateClock::time_point()>& now);
  // Whether `sender` may be told of its refusal at `now()` (noted when it may).
  bool take_refusal_reply(const std::string& sender, const std::function<RateClock::time_point()>& now);

 private:
  friend struct RemoteImSeam;  // a test's start with a scope's bucket set (remote_im/test_seam.hpp)
  struct Limits {
    InboundRateLimiter limiter;
    RefusalMemory refusals;
  };
  LockedState<Limits> state_;
};

// The chat tasks the engine queued and not yet begun, and the turns that run now, with the bridge stop's
// and a restart's marks: what a turn's start, a /stop, the bridge stop and a restart each read and change
// together is one change under one lock.
class EngineTurns {
 public:
  // Notes the chat task numbered `admitted` (its message) as queued and not begun.
  void add_unbegun(uint64_t admitted, const InboundMessage& m);
  // Takes the task out of those not begun; false when a stop or a restart took it already.
  bool take_unbegun(uint64_t admitted);
  // Whether the bridge stop or a restart has closed the engine.
  bool closed() const;

  // The turn of `key` begins: the scope's stop flag goes back down, and the turn is registered as the
  // one that runs now (stopped at once, inside the lock, when the bridge stop had begun). Answers whether
  // the bridge stop had begun.
  bool begin_turn(const std::string& key, const std::shared_ptr<AgentTurnControl>& control);
  // Unregisters the turn when it is still the one of `key`.
  void end_turn(const std::string& key, const std::shared_ptr<AgentTurnControl>& control);

  // A /stop of `key`: raises the scope's stop flag, which stays up until the scope's next turn begins;
  // answers the turn that runs now, if any, which the flag stops. The turns queued behind it are not
  // touched: each begins in its order and lowers the flag.
  std::shared_ptr<AgentTurnControl> stop_scope(const std::string& key);
  // Whether the scope's stop flag is up.
  bool stop_raised(const std::string& key) const;
  // The turn of `key` that runs now, if any.
  std::shared_ptr<AgentTurnControl> running_turn(const std::string& key) const;

  struct Taken {
    std::vector<std::shared_ptr<AgentTurnControl>> running;
    // In admission order.
    std::vector<InboundMessage> unbegun;
  };
  // The bridge stop's start: a turn that begins afterwards is stopped at once; takes the running turns and
  // the tasks not begun.
  Taken begin_stop();
  // A restart's start: what still comes is answered here, never queued; takes the tasks not begun (the
  // running turns are only counted, in `running_count`).
  Taken release(size_t& running_count);

 private:
  struct State {
    // The turn (or task) that runs now per scope, for /stop and the bridge stop.
    std::map<std::string, std::shared_ptr<AgentTurnControl>> running;
    // Set by the bridge stop: a turn that begins afterwards is stopped at once.
    bool stopping = false;
    // Set by a restart once it took the waiting messages out: the pool is closed, and what still comes to
    // this engine (a command the pump was still in) is answered here, never queued.
    bool released = false;
    // The scopes whose stop flag is up: a /stop raised it and no turn of the scope has begun since.
    std::set<std::string> stop_raised;
    // The chat tasks queued and not yet begun, by number, with their messages: a restart hands them to the
    // next run instead of dropping them.
    std::map<uint64_t, InboundMessage> unbegun;
  };
  mutable LockedState<State> state_{kEngineTurnsRank};
};

}  // namespace morvet
