// Building the account status, with the membership refresh, the quota fetch and the billing fallback.
#include "account/status.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "account/membership.hpp"
#include "agent_env/cli_probe.hpp"
#include "app_config/service_hosts.hpp"
#include "core/logging.hpp"
#include "core/time_format.hpp"
#include "stores/secrets.hpp"
#include "stores/ui_locale.hpp"

namespace morvet {

namespace {
constexpr const char* kStatusLog = "morvet_gui_lib::account";

std::string utc_text(UtcTime t) {
  std::string s = format_rfc3339_utc(t);
  if (!s.empty() && s.back() == 'Z') s.replace(s.size() - 1, 1, "+00:00");
  return s;
}

bool non_empty(const std::optional<std::string>& v) { return v && !v->empty(); }

BillingSnapshot placeholder_billing(const char* source) {
  BillingSnapshot b;
  b.source = source;
  b.manageUrl = account_usage_url();
  b.subscribeUrl = account_subscribe_url();
  return b;
}

CallLogEntry cloud_entry(const UsageEvent& e) {
  CallLogEntry c;
  c.id = "cloud:" + e.id;
  c.title = e.title;
  c.model = e.product_model;
  c.projectPath = "Morvet Cloud";
  c.startedAt = e.created_at;
  c.turns = 1;
  c.contextTokens = e.total_tokens;
  return c;
}
}  // namespace

std::string account_usage_url() {
  return membership_web_origin() + (resolve_ui_locale() == UiLocale::En ? "/account" : "/zh/account");
}

std::string account_subscribe_url() {
  return membership_web_origin() + (resolve_ui_locale() == UiLocale::En ? "/pricing" : "/zh/pricing");
}

BillingSnapshot billing_from_membership_quota(const MembershipQuota& q) {
  BillingSnapshot b;
  const bool pools = q.fast_limit.has_value();
  b.available = q.used_percent || q.plan_title || pools;
  b.source = "membership-me";
  b.subscriptionTier = q.plan_title;
  b.creditUsagePercent = q.used_percent;
  b.remainingPercent = q.remaining_percent;
  if (pools) b.monthlyLimit = *q.fast_limit + *q.premium_limit;
  b.includedUsed = std::max(q.fast_limit.value_or(0) - q.fast_remaining.value_or(0), 0.0) +
                   std::max(q.premium_limit.value_or(0) - q.premium_remaining.value_or(0), 0.0);
  b.prepaidBalance = q.top_up_remaining ? q.top_up_remaining : q.boost_packs;
  if (q.top_up_remaining) b.onDemandEnabled = *q.top_up_remaining > 0;
  b.onDemandCap = q.top_up_remaining;
  b.billingPeriodStart = q.period_start;
  b.billingPeriodEnd = q.period_end;
  b.resetsAt = q.resets_at;
  b.isUnifiedBillingUser = true;
  for (const auto& bar : q.bars) b.products.push_back({static_cast<uint32_t>(bar.kind), bar.label, bar.percent});
  b.manageUrl = account_usage_url();
  b.subscribeUrl = account_subscribe_url();
  b.fetchedAt = utc_text(utc_now());
  return b;
}

BillingSnapshot billing_from_premium_quota(const PremiumQuota& q) {
  BillingSnapshot b;
  b.available = q.source != "error";
  b.source = q.source;
  b.message = q.message;
  b.creditUsagePercent = static_cast<double>(q.used_percent);
  b.remainingPercent = static_cast<double>(q.remaining_percent);
  if (q.period_start) b.billingPeriodStart = utc_text(*q.period_start);
  if (q.resets_at) {
    b.billingPeriodEnd = utc_text(*q.resets_at);
    b.resetsAt = b.billingPeriodEnd;
  }
  b.isUnifiedBillingUser = true;
  for (const auto& p : q.products) b.products.push_back({p.kind, p.label, static_cast<double>(p.used_percent)});
  b.manageUrl = account_usage_url();
  b.subscribeUrl = account_subscribe_url();
  b.fetchedAt = utc_text(q.fetched_at);
  return b;
}

AccountStatus refresh_account(const std::optional<std::string>& manual_cli_path, bool refresh) {
  AccountStatus s;
  s.profile = read_auth_json();
  std::optional<MembershipQuota> quota;
  auto adopt = [&](const MembershipSession& fresh, const Json& reply) {
    (void)save_membership_session(fresh);
    s.profile = read_auth_json();
    quota = parse_membership_quota(reply);
  };
  if (refresh) {
    if (auto session = load_membership_session()) {
      auto me = fetch_membership_me(session->sessionToken);
      if (me) {
        adopt(me->first, me->second);
      } else if (me.error() == "unauthorized") {
        // Only the login files still holding the refused token go; a different, valid login stays.
        clear_membership_state(session->sessionToken);
        s.profile = read_auth_json();
      } else {
        log::warn(kStatusLog, "account: membership refresh failed: {}", me.error());
      }
    } else if (auto token = read_auth_json_token(cli_auth_json_path())) {
      if (auto me = fetch_membership_me(*token)) adopt(me->first, me->second);
    }
  }
  SecretsFile secrets = load_app_secrets();
  s.hasOfficialKey = non_empty(secrets.officialApiKey);
  s.hasRelayKey = non_empty(secrets.relayApiKey);
  s.relayBaseUrl = secrets.relayBaseUrl;
  AgentCliResolution cli = resolve_agent_cli(manual_cli_path, kCliVersionTimeout);
  s.cliPath = cli.path;
  s.cliFound = cli.found;
  s.cliAuthPresent = cli.cliAuthPresent;
  s.channel = s.profile.signedIn ? "official_oauth" : s.hasOfficialKey ? "official_key" : s.hasRelayKey ? "relay" : "none";

  if (quota) {
    s.billing = billing_from_membership_quota(*quota);
    if (s.billing.available) save_billing_cache(s.billing);
  } else if (!refresh) {
    s.billing = load_billing_cache().value_or(placeholder_billing("idle"));
  } else if (auto token = read_auth_json_token(cli_auth_json_path()); !token) {
    if (auto saved = load_billing_cache()) {
      s.billing = *saved;
    } else {
      s.billing = placeholder_billing("no_token");
      s.billing.message = "Sign in with official Morvet to load quota.";
    }
  } else {
    s.billing = billing_from_premium_quota(fetch_premium_quota(*token));
    if (s.billing.source != "error") save_billing_cache(s.billing);
    else if (auto saved = load_billing_cache()) s.billing = *saved;
  }

  auto [heatmap, local] = collect_session_usage();
  s.heatmap = std::move(heatmap);
  if (quota) {
    for (const auto& e : quota->recent_events) s.callLogs.push_back(cloud_entry(e));
  }
  for (auto& e : local) s.callLogs.push_back(std::move(e));
  if (s.callLogs.size() > 60) s.callLogs.resize(60);
  s.usageManageUrl = std::string(kMakerWebOrigin) + "/account";
  s.subscribeUrl = std::string(kMakerWebOrigin) + "/pricing";
  return s;
}

Json account_status_json(const AccountStatus& s) {
  Json heat = Json::array();
  for (const auto& d : s.heatmap) heat.push_back(heatmap_day_json(d));
  Json calls = Json::array();
  for (const auto& c : s.callLogs) calls.push_back(call_log_entry_json(c));
  return Json{{"profile", account_profile_json(s.profile)},
              {"hasOfficialKey", s.hasOfficialKey},
              {"hasRelayKey", s.hasRelayKey},
              {"relayBaseUrl", json_or_null(s.relayBaseUrl)},
              {"cliAuthPresent", s.cliAuthPresent},
              {"cliFound", s.cliFound},
              {"cliPath", json_or_null(s.cliPath)},
              {"channel", s.channel},
              {"billing", billing_snapshot_json(s.billing)},
              {"heatmap", std::move(heat)},
              {"callLogs", std::move(calls)},
              {"usageManageUrl", s.usageManageUrl},
              {"subscribeUrl", s.subscribeUrl}};
}

}  // namespace morvet
