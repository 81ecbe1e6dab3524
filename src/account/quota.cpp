// The membership quota summary and the subscription quota fetch.
#include "account/quota.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "account/membership.hpp"
#include "core/logging.hpp"

namespace morvet {

namespace {
constexpr const char* kQuotaLog = "quota";

std::optional<double> quota_number(const Json& o, const char* key) {
  if (!o.is_object()) return std::nullopt;
  auto it = o.find(key);
  if (it == o.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

std::optional<std::string> quota_text(const Json& o, const char* key) {
  if (!o.is_object()) return std::nullopt;
  auto it = o.find(key);
  if (it == o.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

uint64_t token_count(const Json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_number_integer()) return 0;
  if (it->is_number_unsigned()) return it->get<uint64_t>();
  int64_t v = it->get<int64_t>();
  return v < 0 ? 0 : static_cast<uint64_t>(v);
}

// The member at the top level when the key is there, else inside an `account` object.
const Json* quota_source(const Json& reply, const char* key) {
  if (auto it = reply.find(key); it != reply.end()) return &*it;
  if (auto acc = reply.find("account"); acc != reply.end() && acc->is_object()) {
    if (auto it = acc->find(key); it != acc->end()) return &*it;
  }
  return nullptr;
}

double clamp_percent(double v) { return std::clamp(v, 0.0, 100.0); }

double used_share(double limit, double remaining) {
  return limit > 0 ? clamp_percent(100.0 * (limit - remaining) / limit) : 0.0;
}
}  // namespace

MembershipQuota parse_membership_quota(const Json& reply) {
  MembershipQuota q;
  if (!reply.is_object()) return q;
  if (const Json* plan = quota_source(reply, "plan"); plan && plan->is_object()) {
    const char* key = plan->contains("title") ? "title" : plan->contains("name") ? "name" : "nameZh";
    q.plan_title = quota_text(*plan, key);
    q.plan_id = quota_text(*plan, "id");
  }
  if (const Json* usage = quota_source(reply, "usage")) {
    const Json& u = *usage;
    q.period_start = quota_text(u, "periodStart");
    q.resets_at = quota_text(u, "periodEnd");
    q.period_end = q.resets_at;
    const double fast_used = quota_number(u, "fastUsed").value_or(0);
    const double fast_limit = quota_number(u, "fastLimit").value_or(0);
    const double premium_used = quota_number(u, "premiumUsed").value_or(0);
    const double premium_limit = quota_number(u, "premiumLimit").value_or(0);
    q.fast_limit = fast_limit;
    q.fast_remaining = quota_number(u, "fastRemaining").value_or(std::max(fast_limit - fast_used, 0.0));
    q.premium_limit = premium_limit;
    q.premium_remaining = quota_number(u, "premiumRemaining").value_or(std::max(premium_limit - premium_used, 0.0));
    q.top_up_remaining = quota_number(u, "topUpRemaining");
    if (u.is_object()) {
      if (auto b = u.find("boost"); b != u.end() && b->is_object()) {
        q.boost_packs = quota_number(*b, "packs");
        if (!q.boost_packs) q.boost_packs = quota_number(*b, "requestCredits");
      }
      const Json::json_pointer day_ptr("/windows/day");
      if (u.contains(day_ptr)) {
        const Json& day = u.at(day_ptr);
        auto pair = [&](const char* pool, std::optional<double>& limit, std::optional<double>& remaining) {
          if (!day.is_object() || !day.contains(pool)) return;
          auto l = quota_number(day[pool], "limit");
          auto r = quota_number(day[pool], "remaining");
          if (l && r) {
            limit = l;
            remaining = r;
          }
        };
        pair("fast", q.fast_limit, q.fast_remaining);
        pair("premium", q.premium_limit, q.premium_remaining);
      }
    }
    const double total = *q.fast_limit + *q.premium_limit;
    const double left = *q.fast_remaining + *q.premium_remaining;
    if (total > 0) {
      q.used_percent = clamp_percent(100.0 * (total - left) / total);
      q.remaining_percent = clamp_percent(100.0 * left / total);
    }
    q.bars.push_back({"Fast", QuotaBarKind::Fast, used_share(*q.fast_limit, *q.fast_remaining)});
    q.bars.push_back({"Premium", QuotaBarKind::Premium, used_share(*q.premium_limit, *q.premium_remaining)});
    if (q.top_up_remaining) {
      q.bars.push_back({fmt::format("Top-up · {:.0f}", std::round(*q.top_up_remaining)), QuotaBarKind::TopUp, 0});
    }
  }
  if (q.bars.empty() && q.plan_title) q.bars.push_back({*q.plan_title, QuotaBarKind::Premium, q.used_percent.value_or(0)});
  if (const Json* events = quota_source(reply, "recentEvents"); events && events->is_array()) {
    for (const auto& e : *events) {
      auto id = quota_text(e, "id");
      if (!id || id->empty()) continue;
      UsageEvent ev;
      ev.id = *id;
      ev.product_model = quota_text(e, "productModel");
      ev.title = fmt::format("{} · {}", ev.product_model.value_or("chat"), quota_text(e, "tier").value_or("fast"));
      ev.created_at = quota_text(e, "createdAt");
      const uint64_t a = token_count(e, "promptTokens"), b = token_count(e, "completionTokens");
      ev.total_tokens = a > UINT64_MAX - b ? UINT64_MAX : a + b;
      q.recent_events.push_back(std::move(ev));
    }
  }
  return q;
}

Result<PremiumQuota> fetch_membership_me_quota(const std::string& token) {
  auto me = fetch_membership_me(token);
  if (!me) return fail("membership me: " + me.error());
  MembershipQuota s = parse_membership_quota(me->second);
  const float u = s.used_percent ? static_cast<float>(*s.used_percent) : 0.0f;
  PremiumQuota q;
  q.used_percent = std::isfinite(u) ? std::clamp(u, 0.0f, 200.0f) : 0.0f;
  q.remaining_percent = std::max(100.0f - q.used_percent, 0.0f);
  if (s.plan_title) q.products.push_back({*s.plan_title, 2, u});
  if (s.resets_at) {
    if (auto t = parse_rfc3339(*s.resets_at)) q.resets_at = *t;
  }
  q.source = s.used_percent ? "membership-me" : "membership-me-partial";
  q.fetched_at = utc_now();
  return q;
}

PremiumQuota fetch_premium_quota(const std::string& token) {
  auto first = fetch_membership_me_quota(token);
  if (first) return *first;
  log_emit(LogLevel::Warn, kQuotaLog, "membership quota failed", {{"error", first.error()}});
  auto second = fetch_membership_me_quota(token);
  if (second) return *second;
  log_emit(LogLevel::Warn, kQuotaLog, "cli-proxy quota failed", {{"error", second.error()}});
  PremiumQuota q;
  q.source = "error";
  q.message = fmt::format("{}; fallback: {}", first.error(), second.error());
  q.fetched_at = utc_now();
  return q;
}

}  // namespace morvet
