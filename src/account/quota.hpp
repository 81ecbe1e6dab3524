// The usage allowance read from the membership service's auth/me reply, and the short quota record
// fetched with one retry.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "core/time_format.hpp"

namespace morvet {

enum class QuotaBarKind : uint32_t { Fast = 1, Premium = 2, TopUp = 3 };

struct QuotaBar {
  std::string label;
  QuotaBarKind kind = QuotaBarKind::Fast;
  double percent = 0;
};

struct UsageEvent {
  std::string id;
  std::string title;
  std::optional<std::string> product_model;
  std::optional<std::string> created_at;
  uint64_t total_tokens = 0;
};

struct MembershipQuota {
  std::optional<double> used_percent, remaining_percent;
  std::optional<double> fast_remaining, fast_limit, premium_remaining, premium_limit;
  std::optional<double> top_up_remaining, boost_packs;
  std::vector<QuotaBar> bars;
  std::vector<UsageEvent> recent_events;
  std::optional<std::string> plan_title, plan_id, resets_at, period_start, period_end;
};

MembershipQuota parse_membership_quota(const Json& reply);

struct PremiumQuotaProduct {
  std::string label;
  uint32_t kind = 2;
  float used_percent = 0;
};

struct PremiumQuota {
  std::vector<PremiumQuotaProduct> products;
  std::string source;
  std::optional<std::string> message;
  UtcTime fetched_at{};
  float used_percent = 0;
  float remaining_percent = 100;
  std::optional<UtcTime> period_start;
  std::optional<UtcTime> resets_at;
};

// One attempt; "membership me: {}" on failure.
Result<PremiumQuota> fetch_membership_me_quota(const std::string& token);
// Two attempts; never fails (an error record carries both texts).
PremiumQuota fetch_premium_quota(const std::string& token);

}  // namespace morvet
