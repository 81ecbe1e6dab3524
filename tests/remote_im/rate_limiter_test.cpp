// The soft rate limit of remote turns: per scope, bridge-wide, and what pruning may not forget.
#include "remote_im/rate_limiter.hpp"

#include <gtest/gtest.h>

namespace morvet {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(RateLimiter, NinthTurnOfAScopeWaitsAndTheBucketRefills) {
  const auto t0 = RateClock::time_point{} + seconds(1000);
  InboundRateLimiter lim(t0);
  for (int i = 0; i < 8; ++i) EXPECT_FALSE(check_inbound_rate(lim, "s", t0 + milliseconds(i))) << i;
  auto wait = check_inbound_rate(lim, "s", t0 + milliseconds(100));
  ASSERT_TRUE(wait);
  const auto n = static_cast<uint64_t>(wait->count());
  EXPECT_GE(n, 1u);
  EXPECT_LE(n, 7u);
  EXPECT_EQ(rate_limited_reply("en", n),
            "Rate limited: too many remote turns. Try again in about " + std::to_string(n) +
                "s. (Bridge soft-limit; not a silent drop.)");
  // 7.5 s buys one more turn.
  EXPECT_FALSE(check_inbound_rate(lim, "s", t0 + seconds(9)));
  // The refused turn gave its bridge token back: 8 + 1 taken in all.
  EXPECT_NEAR(lim.global.tokens, 40.0 - 9 + 9.0 / 60 * 40, 0.05);
}

TEST(RateLimiter, FortyFirstTurnOverallWaitsOneSecondWithoutChargingTheScope) {
  const auto t0 = RateClock::time_point{} + seconds(1000);
  InboundRateLimiter lim(t0);
  for (int i = 0; i < 40; ++i) EXPECT_FALSE(check_inbound_rate(lim, "s" + std::to_string(i % 10), t0)) << i;
  auto wait = check_inbound_rate(lim, "fresh", t0);
  ASSERT_TRUE(wait);
  EXPECT_EQ(static_cast<uint64_t>(wait->count()), 1u);
  EXPECT_EQ(lim.scopes.count("fresh"), 0u);
  EXPECT_EQ(rate_limited_reply("zh", 0), "已触发速率限制：远程回合过于频繁。约 1 秒后再试。（Bridge 软限制，非静默丢弃）");
}

TEST(RateLimiter, PruningDropsOnlyRefilledScopes) {
  const auto t0 = RateClock::time_point{} + seconds(1000);
  InboundRateLimiter lim(t0);
  for (size_t i = 0; i <= kMaxRateScopes; ++i) lim.scopes["idle" + std::to_string(i)] = TokenBucket{7.0, t0};
  lim.scopes["busy"] = TokenBucket{0.0, t0 + seconds(59)};
  prune_rate_buckets(lim, t0 + seconds(60));
  ASSERT_EQ(lim.scopes.size(), 1u);
  // The active scope is still limited after the clean-up.
  EXPECT_TRUE(check_inbound_rate(lim, "busy", t0 + seconds(60)));
  // Below the bound nothing is pruned.
  lim.scopes["a"] = TokenBucket{8.0, t0};
  prune_rate_buckets(lim, t0 + seconds(600));
  EXPECT_EQ(lim.scopes.size(), 2u);
}

}  // namespace
}  // namespace morvet
