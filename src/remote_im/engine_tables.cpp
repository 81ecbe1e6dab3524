// The inbound engine's shared tables, each taking its own lock inside every operation.
#include "remote_im/engine_tables.hpp"

#include <utility>

namespace morvet {

namespace {
// As many scopes as the rate limiter keeps buckets for.
constexpr size_t kMaxRaisedStopFlags = 4096;
}  // namespace

void EngineInstances::put(const ChannelInstanceConfig& config) {
  by_id_.with([&](auto& by_id) { by_id[config.id] = config; });
}

std::optional<ChannelInstanceConfig> EngineInstances::find(const std::string& id) const {
  return by_id_.with([&](const auto& by_id) -> std::optional<ChannelInstanceConfig> {
    auto it = by_id.find(id);
    if (it == by_id.end()) return std::nullopt;
    return it->second;
  });
}

void PendingPicks::remember(const std::string& scope_key, const std::string& sender_key, PendingPick pick) {
  picks_.with([&](auto& picks) {
    picks[scope_key] = pick;
    picks[sender_key] = std::move(pick);
  });
}

void PendingPicks::forget(const std::string& key) {
  picks_.with([&](auto& picks) { picks.erase(key); });
}

void PendingPicks::forget(const std::string& scope_key, const std::string& sender_key) {
  picks_.with([&](auto& picks) {
    picks.erase(scope_key);
    picks.erase(sender_key);
  });
}

std::optional<PendingPick> PendingPicks::lookup(const std::string& scope_key, const std::string& sender_key) const {
  return picks_.with([&](const auto& picks) -> std::optional<PendingPick> {
    if (auto it = picks.find(scope_key); it != picks.end()) return it->second;
    if (auto it = picks.find(sender_key); it != picks.end()) return it->second;
    return std::nullopt;
  });
}

std::optional<std::chrono::duration<double>> EngineRateGate::take_turn(
    const std::string& scope_key, const std::function<RateClock::time_point()>& now) {
  return state_.with([&](Limits& l) {
    const auto at = now();
    prune_rate_buckets(l.limiter, at);
    return check_inbound_rate(l.limiter, scope_key, at);
  });
}

bool EngineRateGate::take_refusal_reply(const std::string& sender, const std::function<RateClock::time_point()>& now) {
  return state_.with([&](Limits& l) { return morvet::take_refusal_reply(l.refusals, sender, now()); });
}

void EngineTurns::add_unbegun(uint64_t admitted, const InboundMessage& m) {
  state_.with([&](State& s) { s.unbegun.emplace(admitted, m); });
}

bool EngineTurns::take_unbegun(uint64_t admitted) {
  return state_.with([&](State& s) { return s.unbegun.erase(admitted) != 0; });
}

bool EngineTurns::closed() const {
  return state_.with([](const State& s) { return s.stopping || s.released; });
}

bool EngineTurns::begin_turn(const std::string& key, const std::shared_ptr<AgentTurnControl>& control) {
  return state_.with([&](State& s) {
    s.running[key] = control;
    s.stop_raised.erase(key);
    // A task begun before a restart runs on to its answer; one not begun then was handed to the next run.
    if (s.stopping) control->stop();
    return s.stopping;
  });
}

void EngineTurns::end_turn(const std::string& key, const std::shared_ptr<AgentTurnControl>& control) {
  state_.with([&](State& s) {
    auto it = s.running.find(key);
    if (it != s.running.end() && it->second == control) s.running.erase(it);
  });
}

std::shared_ptr<AgentTurnControl> EngineTurns::stop_scope(const std::string& key) {
  return state_.with([&](State& s) -> std::shared_ptr<AgentTurnControl> {
    // A flag without a turn stops nothing: past the cap they are dropped rather than kept for ever.
    if (s.stop_raised.size() >= kMaxRaisedStopFlags) s.stop_raised.clear();
    s.stop_raised.insert(key);
    if (auto it = s.running.find(key); it != s.running.end()) return it->second;
    return nullptr;
  });
}

bool EngineTurns::stop_raised(const std::string& key) const {
  return state_.with([&](const State& s) { return s.stop_raised.contains(key); });
}

std::shared_ptr<AgentTurnControl> EngineTurns::running_turn(const std::string& key) const {
  return state_.with([&](const State& s) -> std::shared_ptr<AgentTurnControl> {
    if (auto it = s.running.find(key); it != s.running.end()) return it->second;
    return nullptr;
  });
}

EngineTurns::Taken EngineTurns::begin_stop() {
  return state_.with([](State& s) {
    Taken out;
    s.stopping = true;
    for (const auto& [key, control] : s.running) out.running.push_back(control);
    for (auto& [n, m] : s.unbegun) out.unbegun.push_back(std::move(m));
    s.unbegun.clear();
    return out;
  });
}

EngineTurns::Taken EngineTurns::release(size_t& running_count) {
  return state_.with([&](State& s) {
    Taken out;
    running_count = s.running.size();
    for (auto& [n, m] : s.unbegun) out.unbegun.push_back(std::move(m));
    s.unbegun.clear();
    s.released = true;
    return out;
  });
}

}  // namespace morvet
