// The billing snapshot and its cache file, and the call log and heatmap read from the agent CLI's
// per-session signals files.
#pragma once
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/json.hpp"

namespace morvet {

struct QuotaProduct {
  uint32_t productId = 0;
  std::string label;
  double usedPercent = 0;
};

struct BillingSnapshot {
  bool available = false;
  std::string source;
  std::optional<std::string> message;
  std::optional<std::string> subscriptionTier;
  std::optional<double> creditUsagePercent;
  std::optional<double> remainingPercent;
  std::optional<double> monthlyLimit;
  std::optional<double> includedUsed;
  std::optional<double> totalUsed;
  std::optional<double> prepaidBalance;
  std::optional<bool> onDemandEnabled;
  std::optional<double> onDemandCap;
  std::optional<double> onDemandUsed;
  std::optional<std::string> billingPeriodStart;
  std::optional<std::string> billingPeriodEnd;
  std::optional<std::string> resetsAt;
  std::optional<bool> isUnifiedBillingUser;
  std::vector<QuotaProduct> products;
  std::string manageUrl;
  std::string subscribeUrl;
  std::optional<std::string> fetchedAt;
};

struct CallLogEntry {
  std::string id;
  std::string title;
  std::optional<std::string> model;
  std::optional<std::string> projectPath;
  std::optional<std::string> startedAt;
  std::optional<uint64_t> durationSecs;
  uint64_t turns = 0;
  uint64_t toolCalls = 0;
  uint64_t contextTokens = 0;
  uint64_t errors = 0;
};

struct HeatmapDay {
  std::string date;
  uint64_t requests = 0;
  uint64_t tokens = 0;
  double costUsd = 0;
};

// All 21 keys in order; a non-finite number is written as null.
Json billing_snapshot_json(const BillingSnapshot& s);
Json call_log_entry_json(const CallLogEntry& e);
Json heatmap_day_json(const HeatmapDay& d);

std::filesystem::path billing_cache_path();
void save_billing_cache(const BillingSnapshot& s);
std::optional<BillingSnapshot> load_billing_cache();

// The walk's state: entries with their modification seconds, the day tally and the ids seen.
struct SessionScan {
  std::vector<std::pair<CallLogEntry, int64_t>> entries;
  std::map<std::string, std::pair<uint64_t, uint64_t>> days;  // "%Y-%m-%d" → sessions, tokens
  std::set<std::string> seen;
};
void scan_session_signals(const std::filesystem::path& folder, int depth, SessionScan& scan);
void read_session_signals(const std::filesystem::path& session, const std::filesystem::path& signals, SessionScan& scan);
// 371 days, oldest first, ending today (UTC); at most 40 entries, newest first.
std::pair<std::vector<HeatmapDay>, std::vector<CallLogEntry>> collect_session_usage();

}  // namespace morvet
