// The token buckets of remote agent turns.
#include "remote_im/rate_limiter.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace morvet {

namespace {

// One refill-and-take of a bucket; the wait when it has no whole token.
std::optional<std::chrono::duration<double>> step_bucket(TokenBucket& b, double capacity,
                                                         std::chrono::duration<double> period,
                                                         RateClock::time_point now) {
  std::chrono::duration<double> elapsed = now > b.last_refill ? now - b.last_refill : RateClock::duration::zero();
  if (period.count() > 0) b.tokens = std::min(capacity, b.tokens + elapsed / period * capacity);
  b.last_refill = now;
  if (b.tokens >= 1.0) {
    b.tokens -= 1.0;
    return std::nullopt;
  }
  const std::chrono::duration<double> wait = period * (1.0 - b.tokens) / capacity;
  return std::max(wait, std::chrono::duration<double>(1.0));
}

}  // namespace

InboundRateLimiter::InboundRateLimiter(RateClock::time_point start) {
  global.tokens = global_capacity;
  global.last_refill = start;
}

void prune_rate_buckets(InboundRateLimiter& limiter, RateClock::time_point now) {
  if (limiter.scopes.size() <= kMaxRateScopes) return;
  std::erase_if(limiter.scopes, [&](const auto& entry) {
    const TokenBucket& b = entry.second;
    const std::chrono::duration<double> idle = now > b.last_refill ? now - b.last_refill : RateClock::duration::zero();
    const double refilled = limiter.period.count() > 0 ? b.tokens + idle / limiter.period * limiter.scope_capacity
                                                       : limiter.scope_capacity;
    return refilled >= limiter.scope_capacity;
  });
}

std::optional<std::chrono::duration<double>> check_inbound_rate(InboundRateLimiter& limiter, const std::string& scope,
                                                                RateClock::time_point now) {
  if (auto wait = step_bucket(limiter.global, limiter.global_capacity, limiter.period, now)) return wait;
  auto it = limiter.scopes.find(scope);
  if (it == limiter.scopes.end()) it = limiter.scopes.emplace(scope, TokenBucket{limiter.scope_capacity, now}).first;
  auto wait = step_bucket(it->second, limiter.scope_capacity, limiter.period, now);
  if (!wait) return std::nullopt;
  limiter.global.tokens = std::min(limiter.global_capacity, limiter.global.tokens + 1.0);
  return wait;
}

std::string rate_limited_reply(std::string_view reply_language, uint64_t wait_secs) {
  const uint64_t n = std::max<uint64_t>(wait_secs, 1);
  if (reply_language == "en")
    return fmt::format("Rate limited: too many remote turns. Try again in about {}s. (Bridge soft-limit; not a silent drop.)", n);
  return fmt::format("已触发速率限制：远程回合过于频繁。约 {} 秒后再试。（Bridge 软限制，非静默丢弃）", n);
}

bool take_refusal_reply(RefusalMemory& memory, const std::string& sender, RateClock::time_point now) {
  auto it = memory.told.find(sender);
  if (it != memory.told.end()) {
    if (now - it->second < kRefusalPeriod) return false;
    it->second = now;
    return true;
  }
  if (memory.told.size() >= kMaxRefusedSenders) {
    std::erase_if(memory.told, [&](const auto& e) { return now - e.second >= kRefusalPeriod; });
    if (memory.told.size() >= kMaxRefusedSenders) return false;
  }
  memory.told.emplace(sender, now);
  return true;
}

}  // namespace morvet
