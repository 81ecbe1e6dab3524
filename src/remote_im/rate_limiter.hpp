// The soft limit on remote agent turns: a token bucket per chat scope and one for the whole bridge.
#pragma once
#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace morvet {

using RateClock = std::chrono::steady_clock;

struct TokenBucket {
  double tokens = 0;
  RateClock::time_point last_refill{};
};

inline constexpr double kScopeTurnCapacity = 8.0;
inline constexpr double kBridgeTurnCapacity = 40.0;
inline constexpr std::chrono::seconds kRatePeriod{60};
inline constexpr size_t kMaxRateScopes = 4096;

// Not locked itself: the engine holds its lock around a prune and a check.
struct InboundRateLimiter {
  explicit InboundRateLimiter(RateClock::time_point start);
  std::map<std::string, TokenBucket> scopes;
  double scope_capacity = kScopeTurnCapacity;
  double global_capacity = kBridgeTurnCapacity;
  TokenBucket global;
  std::chrono::duration<double> period = kRatePeriod;
};

// Once there are more than 4096 scope buckets, drops those that have refilled completely by `now`: they
// hold no limit any more, while a scope still paying off its turns keeps its bucket. A bucket is only
// made after the bridge-wide bucket let a turn through, so the scopes kept stay bounded by that rate.
void prune_rate_buckets(InboundRateLimiter& limiter, RateClock::time_point now);
// Takes one turn from the bridge and the scope; none when allowed, else the wait (at least 1 s). A
// refusal by the scope gives the bridge its token back; one by the bridge never touches the scope.
std::optional<std::chrono::duration<double>> check_inbound_rate(InboundRateLimiter& limiter, const std::string& scope,
                                                                RateClock::time_point now);
inline constexpr std::chrono::seconds kRefusalPeriod{60};
inline constexpr size_t kMaxRefusedSenders = 4096;

// When each sender outside the allow list was last told so. Not locked itself.
struct RefusalMemory {
  std::map<std::string, RateClock::time_point> told;
};
// True (and noted) when `sender` may be told of the refusal now: at most once per 60 s. With 4096
// senders told within the period none more is told, so a flood of strangers costs no replies.
bool take_refusal_reply(RefusalMemory& memory, const std::string& sender, RateClock::time_point now);

// The refusal text, naming the whole seconds of the wait (at least 1).
std::string rate_limited_reply(std::string_view reply_language, uint64_t wait_secs);

}  // namespace morvet
