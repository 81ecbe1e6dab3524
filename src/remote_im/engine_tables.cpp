// The inbound engine's shared tables, each taking its own lock inside every operation.
#include "remote_im/engine_tables.hpp"

#include <utility>

namespace morvet {

void EngineInstances::put(const ChannelInstanceConfig& config) {
  std::lock_guard<std::mutex> g(mu_);
  by_id_[config.id] = config;
}

void EngineInstances::edit(const std::string& id, const std::function<void(ChannelInstanceConfig&)>& change) {
  std::lock_guard<std::mutex> g(mu_);
  change(by_id_[id]);
}

std::optional<ChannelInstanceConfig> EngineInstances::find(const std::string& id) const {
  std::lock_guard<std::mutex> g(mu_);
  auto it = by_id_.find(id);
  if (it == by_id_.end()) return std::nullopt;
  return it->second;
}

void PendingPicks::remember(const std::string& scope_key, const std::string& sender_key, PendingPick pick) {
  std::lock_guard<std::mutex> g(mu_);
  picks_[scope_key] = pick;
  picks_[sender_key] = std::move(pick);
}

void PendingPicks::forget(const std::string& key) {
  std::lock_guard<std::mutex> g(mu_);
  picks_.erase(key);
}

void PendingPicks::forget(const std::string& scope_key, const std::string& sender_key) {
  std::lock_guard<std::mutex> g(mu_);
  picks_.erase(scope_key);
  picks_.erase(sender_key);
}

std::optional<PendingPick> PendingPicks::lookup(const std::string& scope_key, const std::string& sender_key) const {
  std::lock_guard<std::mutex> g(mu_);
  if (auto it = picks_.find(scope_key); it != picks_.end()) return it->second;
  if (auto it = picks_.find(sender_key); it != picks_.end()) return it->second;
  return std::nullopt;
}

std::optional<std::chrono::duration<double>> EngineRateGate::take_turn(
    const std::string& scope_key, const std::function<RateClock::time_point()>& now) {
  std::lock_guard<std::mutex> g(mu_);
  const auto at = now();
  prune_rate_buckets(limiter_, at);
  return check_inbound_rate(limiter_, scope_key, at);
}

bool EngineRateGate::take_refusal_reply(const std::string& sender, const std::function<RateClock::time_point()>& now) {
  std::lock_guard<std::mutex> g(mu_);
  return morvet::take_refusal_reply(refusals_, sender, now());
}

void EngineRateGate::set_scope_bucket(const std::string& scope_key, TokenBucket bucket) {
  std::lock_guard<std::mutex> g(mu_);
  limiter_.scopes[scope_key] = bucket;
}

void EngineTurns::add_unbegun(uint64_t admitted, const InboundMessage& m) {
  std::lock_guard<std::mutex> g(mu_);
  unbegun_.emplace(admitted, m);
}

bool EngineTurns::take_unbegun(uint64_t admitted) {
  std::lock_guard<std::mutex> g(mu_);
  return unbegun_.erase(admitted) != 0;
}

bool EngineTurns::closed() const {
  std::lock_guard<std::mutex> g(mu_);
  return stopping_ || released_;
}

bool EngineTurns::begin_turn(const std::string& key, const std::shared_ptr<AgentTurnControl>& control,
                             uint64_t admitted) {
  std::lock_guard<std::mutex> g(mu_);
  stop_flags_[key] = false;
  running_[key] = control;
  bool stopped_before = false;
  if (auto it = stopped_through_.find(key); it != stopped_through_.end() && admitted > 0) {
    stopped_before = admitted <= it->second;
    // A turn admitted after the /stop: every earlier one has been taken, the mark is spent.
    if (!stopped_before) stopped_through_.erase(it);
  }
  // A task begun before a restart runs on to its answer; one not begun then was handed to the next run.
  if (stopping_ || stopped_before) control->stop();
  return stopping_;
}

void EngineTurns::end_turn(const std::string& key, const std::shared_ptr<AgentTurnControl>& control) {
  std::lock_guard<std::mutex> g(mu_);
  auto it = running_.find(key);
  if (it != running_.end() && it->second == control) running_.erase(it);
  turn_ended_.notify_all();
}

std::shared_ptr<AgentTurnControl> EngineTurns::stop_scope(const std::string& key,
                                                          const std::atomic<uint64_t>& admitted) {
  std::lock_guard<std::mutex> g(mu_);
  stop_flags_[key] = true;
  stopped_through_[key] = admitted.load();
  if (auto it = running_.find(key); it != running_.end()) return it->second;
  return nullptr;
}

std::shared_ptr<AgentTurnControl> EngineTurns::running_turn(const std::string& key) const {
  std::lock_guard<std::mutex> g(mu_);
  if (auto it = running_.find(key); it != running_.end()) return it->second;
  return nullptr;
}

EngineTurns::Taken EngineTurns::begin_stop() {
  Taken out;
  std::lock_guard<std::mutex> g(mu_);
  stopping_ = true;
  for (const auto& [key, control] : running_) out.running.push_back(control);
  for (auto& [n, m] : unbegun_) out.unbegun.push_back(std::move(m));
  unbegun_.clear();
  return out;
}

EngineTurns::Taken EngineTurns::release(size_t& running_count) {
  Taken out;
  std::lock_guard<std::mutex> g(mu_);
  running_count = running_.size();
  for (auto& [n, m] : unbegun_) out.unbegun.push_back(std::move(m));
  unbegun_.clear();
  released_ = true;
  return out;
}

}  // namespace morvet
