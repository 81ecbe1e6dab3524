// The billing cache file, the signals walk, the call log and the 371-day usage heatmap.
#include "account/billing.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <system_error>

#include "core/file_io.hpp"
#include "core/json_strict.hpp"
#include "core/paths.hpp"
#include "core/text_util.hpp"

namespace morvet {

namespace {
Json billing_num(const std::optional<double>& v) { return v && std::isfinite(*v) ? Json(*v) : Json(nullptr); }

// Field readers for the cache: absent or null is none; a wrong type throws and the file is not used.
std::optional<double> read_num(const Json& o, const char* k) {
  auto it = o.find(k);
  if (it == o.end() || it->is_null()) return std::nullopt;
  if (!it->is_number()) throw JsonReadError(k);
  return it->get<double>();
}
std::optional<std::string> read_text(const Json& o, const char* k) {
  auto it = o.find(k);
  if (it == o.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) throw JsonReadError(k);
  return it->get<std::string>();
}
std::optional<bool> read_bool(const Json& o, const char* k) {
  auto it = o.find(k);
  if (it == o.end() || it->is_null()) return std::nullopt;
  if (!it->is_boolean()) throw JsonReadError(k);
  return it->get<bool>();
}
template <class T>
T billing_required(const std::optional<T>& v, const char* k) {
  if (!v) throw JsonReadError(k);
  return *v;
}

std::optional<uint64_t> unsigned_member(const Json& o, const char* k) {
  auto it = o.find(k);
  if (it == o.end() || !it->is_number_integer()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<uint64_t>();
  int64_t v = it->get<int64_t>();
  if (v < 0) return std::nullopt;
  return static_cast<uint64_t>(v);
}

uint64_t saturating_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

std::string day_text(std::chrono::sys_days d) {
  const std::chrono::year_month_day ymd(d);
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()));
}

std::chrono::sys_days today_utc() { return std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now()); }

// The percent-decoding of a working-folder name; the raw name when it does not decode cleanly.
std::string decode_project_name(const std::string& raw) {
  if (raw.find('%') == std::string::npos) return raw;
  std::string out;
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (c == '%' && raw.size() - i > 2) {
      std::string_view pair(raw.data() + i + 1, 2);
      std::string_view digits = pair;
      if (digits.starts_with('+')) digits.remove_prefix(1);
      int v = 0;
      if (digits.empty()) return raw;
      for (char d : digits) {
        const int h = hex(d);
        if (h < 0) return raw;
        v = v * 16 + h;
      }
      out.push_back(static_cast<char>(v));
      i += 2;
    } else if (c == '+') {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return is_valid_utf8(out) ? out : raw;
}

bool ordinary_name(const fs::path& p) {
  const std::string n = p.filename().string();
  return !n.empty() && n != "." && n != "..";
}
}  // namespace

Json billing_snapshot_json(const BillingSnapshot& s) {
  Json products = Json::array();
  for (const auto& p : s.products) {
    products.push_back(Json{{"productId", p.productId}, {"label", p.label}, {"usedPercent", billing_num(p.usedPercent)}});
  }
  return Json{{"available", s.available},
              {"source", s.source},
              {"message", json_or_null(s.message)},
              {"subscriptionTier", json_or_null(s.subscriptionTier)},
              {"creditUsagePercent", billing_num(s.creditUsagePercent)},
              {"remainingPercent", billing_num(s.remainingPercent)},
              {"monthlyLimit", billing_num(s.monthlyLimit)},
              {"includedUsed", billing_num(s.includedUsed)},
              {"totalUsed", billing_num(s.totalUsed)},
              {"prepaidBalance", billing_num(s.prepaidBalance)},
              {"onDemandEnabled", json_or_null(s.onDemandEnabled)},
              {"onDemandCap", billing_num(s.onDemandCap)},
              {"onDemandUsed", billing_num(s.onDemandUsed)},
              {"billingPeriodStart", json_or_null(s.billingPeriodStart)},
              {"billingPeriodEnd", json_or_null(s.billingPeriodEnd)},
              {"resetsAt", json_or_null(s.resetsAt)},
              {"isUnifiedBillingUser", json_or_null(s.isUnifiedBillingUser)},
              {"products", std::move(products)},
              {"manageUrl", s.manageUrl},
              {"subscribeUrl", s.subscribeUrl},
              {"fetchedAt", json_or_null(s.fetchedAt)}};
}

Json call_log_entry_json(const CallLogEntry& e) {
  return Json{{"id", e.id},
              {"title", e.title},
              {"model", json_or_null(e.model)},
              {"projectPath", json_or_null(e.projectPath)},
              {"startedAt", json_or_null(e.startedAt)},
              {"durationSecs", e.durationSecs ? Json(*e.durationSecs) : Json(nullptr)},
              {"turns", e.turns},
              {"toolCalls", e.toolCalls},
              {"contextTokens", e.contextTokens},
              {"errors", e.errors}};
}

Json heatmap_day_json(const HeatmapDay& d) {
  return Json{{"date", d.date}, {"requests", d.requests}, {"tokens", d.tokens}, {"costUsd", d.costUsd}};
}

fs::path billing_cache_path() { return app_home_dir() / "account_billing_cache.json"; }

void save_billing_cache(const BillingSnapshot& s) {
  (void)ensure_app_home();
  // Replaced in one step: the tray reads this file at any moment.
  (void)replace_whole_file(billing_cache_path(), billing_snapshot_json(s).dump(2));
}

std::optional<BillingSnapshot> load_billing_cache() {
  auto text = read_whole_file(billing_cache_path(), kSettingsFileCap);
  if (!text || !is_valid_utf8(*text)) return std::nullopt;
  auto doc = parse_json_strict(*text);
  if (!doc || !doc->is_object()) return std::nullopt;
  const Json& o = *doc;
  try {
    BillingSnapshot s;
    s.available = billing_required(read_bool(o, "available"), "available");
    s.source = billing_required(read_text(o, "source"), "source");
    s.message = read_text(o, "message");
    s.subscriptionTier = read_text(o, "subscriptionTier");
    s.creditUsagePercent = read_num(o, "creditUsagePercent");
    s.remainingPercent = read_num(o, "remainingPercent");
    s.monthlyLimit = read_num(o, "monthlyLimit");
    s.includedUsed = read_num(o, "includedUsed");
    s.totalUsed = read_num(o, "totalUsed");
    s.prepaidBalance = read_num(o, "prepaidBalance");
    s.onDemandEnabled = read_bool(o, "onDemandEnabled");
    s.onDemandCap = read_num(o, "onDemandCap");
    s.onDemandUsed = read_num(o, "onDemandUsed");
    s.billingPeriodStart = read_text(o, "billingPeriodStart");
    s.billingPeriodEnd = read_text(o, "billingPeriodEnd");
    s.resetsAt = read_text(o, "resetsAt");
    s.isUnifiedBillingUser = read_bool(o, "isUnifiedBillingUser");
    auto products = o.find("products");
    if (products == o.end() || !products->is_array()) return std::nullopt;
    for (const auto& p : *products) {
      if (!p.is_object()) return std::nullopt;
      auto id = p.find("productId");
      if (id == p.end() || !id->is_number_integer() || (!id->is_number_unsigned() && id->get<int64_t>() < 0) ||
          id->get<uint64_t>() > UINT32_MAX) {
        return std::nullopt;
      }
      // usedPercent may be null when it was written from a non-finite value.
      auto up = p.find("usedPercent");
      if (up == p.end() || !(up->is_number() || up->is_null())) return std::nullopt;
      s.products.push_back({static_cast<uint32_t>(id->get<uint64_t>()), billing_required(read_text(p, "label"), "label"),
                            up->is_null() ? std::nan("") : up->get<double>()});
    }
    s.manageUrl = billing_required(read_text(o, "manageUrl"), "manageUrl");
    s.subscribeUrl = billing_required(read_text(o, "subscribeUrl"), "subscribeUrl");
    s.fetchedAt = read_text(o, "fetchedAt");
    return s;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void read_session_signals(const fs::path& session, const fs::path& signals, SessionScan& scan) {
  int64_t mtime = 0;
  struct stat st {};
  if (::stat(signals.c_str(), &st) == 0) mtime = static_cast<int64_t>(st.st_mtime);
  auto text = read_whole_file(signals, kSettingsFileCap);
  if (!text) return;
  auto doc = parse_json(*text);
  if (!doc) return;
  CallLogEntry e;
  if (doc->is_object()) {
    e.turns = unsigned_member(*doc, "turnCount").value_or(0);
    e.toolCalls = unsigned_member(*doc, "toolCallCount").value_or(0);
    e.contextTokens = unsigned_member(*doc, "contextTokensUsed").value_or(0);
    e.errors = unsigned_member(*doc, "errorCount").value_or(0);
    e.durationSecs = unsigned_member(*doc, "sessionDurationSeconds");
    if (auto it = doc->find("primaryModelId"); it != doc->end() && it->is_string()) e.model = it->get<std::string>();
  }
  e.id = ordinary_name(session) ? utf8_lossy(session.filename().string()) : "session";
  const fs::path parent = session.parent_path();
  if (!parent.empty() && ordinary_name(parent)) {
    const std::string decoded = decode_project_name(utf8_lossy(parent.filename().string()));
    e.projectPath = decoded;
    const fs::path as_path(decoded);
    e.title = ordinary_name(as_path) ? as_path.filename().string() : decoded;
  } else {
    e.title = utf8_first_chars(e.id, 12);
  }
  const auto when = std::chrono::sys_seconds(std::chrono::seconds(mtime));
  const std::string day = day_text(std::chrono::floor<std::chrono::days>(when));
  auto& tally = scan.days[day];
  tally.first = saturating_add(tally.first, 1);
  tally.second = saturating_add(tally.second, e.contextTokens);
  const std::chrono::hh_mm_ss hms(when - std::chrono::floor<std::chrono::days>(when));
  e.startedAt = fmt::format("{}T{:02}:{:02}:{:02}+00:00", day, hms.hours().count(), hms.minutes().count(),
                            hms.seconds().count());
  scan.entries.emplace_back(std::move(e), mtime);
}

void scan_session_signals(const fs::path& folder, int depth, SessionScan& scan) {
  if (depth >= 7) return;
  std::error_code ec;
  fs::directory_iterator it(folder, ec), end;
  if (ec) return;
  for (; it != end; it.increment(ec)) {
    if (ec) return;
    const fs::path path = folder / it->path().filename();
    std::error_code sec;
    if (!fs::is_directory(path, sec)) continue;
    const fs::path signals = path / "signals.json";
    std::error_code fec;
    const auto status = fs::status(signals, fec);
    if (fec || !fs::is_regular_file(status)) {
      scan_session_signals(path, depth + 1, scan);
      continue;
    }
    const std::string key = ordinary_name(path) ? utf8_lossy(path.filename().string()) : std::string();
    if (!scan.seen.insert(key).second) continue;
    read_session_signals(path, signals, scan);
  }
}

std::pair<std::vector<HeatmapDay>, std::vector<CallLogEntry>> collect_session_usage() {
  SessionScan scan;
  const fs::path cli_root = cli_home_dir() / "sessions";
  const fs::path app_root = app_home_dir() / "agent-home" / "sessions";
  std::vector<fs::path> roots{cli_root};
  if (!path_components_eq(cli_root, app_root)) roots.push_back(app_root);
  for (const auto& r : roots) {
    std::error_code ec;
    if (fs::is_directory(r, ec)) scan_session_signals(r, 0, scan);
  }
  std::stable_sort(scan.entries.begin(), scan.entries.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  std::vector<CallLogEntry> log;
  for (size_t i = 0; i < scan.entries.size() && i < 40; ++i) log.push_back(std::move(scan.entries[i].first));
  std::vector<HeatmapDay> heatmap;
  const auto today = today_utc();
  for (int back = 370; back >= 0; --back) {
    HeatmapDay d;
    d.date = day_text(today - std::chrono::days(back));
    if (auto it = scan.days.find(d.date); it != scan.days.end()) {
      d.requests = it->second.first;
      d.tokens = it->second.second;
    }
    heatmap.push_back(std::move(d));
  }
  return {std::move(heatmap), std::move(log)};
}

}  // namespace morvet
