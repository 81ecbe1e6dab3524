// The account view: CLI login, keys, agent CLI, quota and billing, heatmap and call log, refreshed
// against the membership service on request.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "account/billing.hpp"
#include "account/quota.hpp"
#include "core/json.hpp"
#include "providers/agent_auth.hpp"

namespace morvet {

struct AccountStatus {
  AccountProfile profile;
  bool hasOfficialKey = false;
  bool hasRelayKey = false;
  std::optional<std::string> relayBaseUrl;
  bool cliAuthPresent = false;
  bool cliFound = false;
  std::optional<std::string> cliPath;
  std::string channel;
  BillingSnapshot billing;
  std::vector<HeatmapDay> heatmap;
  std::vector<CallLogEntry> callLogs;
  std::string usageManageUrl;
  std::string subscribeUrl;
};

Json account_status_json(const AccountStatus& s);
AccountStatus refresh_account(const std::optional<std::string>& manual_cli_path, bool refresh);

// The web origin with "/account" ("/zh/account" for a Chinese interface), and the pricing page.
std::string account_usage_url();
std::string account_subscribe_url();

BillingSnapshot billing_from_membership_quota(const MembershipQuota& q);
BillingSnapshot billing_from_premium_quota(const PremiumQuota& q);

}  // namespace morvet
