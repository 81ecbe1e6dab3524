// Listing and exporting the tool ledger under its lock.
#include "permissions/audit_ledger.hpp"

#include <cerrno>
#include <cstring>

#include "core/errno_text.hpp"
#include "core/logging.hpp"
#include "core/paths.hpp"
#include "core/text_util.hpp"
#include "permissions/project_permissions.hpp"

namespace morvet {

namespace {

constexpr const char* kLogTarget = "morvet_gui_lib::audit_ledger";
// One day is 86,400,000 ms; this is its last millisecond, counted from midnight.
constexpr int64_t kLastMsOfDay = 86'399'999;

std::optional<std::string> opt_text(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return std::nullopt;
  return it->get<std::string>();
}

bool plain_date_10(std::string_view t) { return t.size() == 10 && parse_ymd_date_ms(t).has_value(); }

}  // namespace

void from_json(const Json& j, AuditLedgerFilter& f) {
  f.fromTs = opt_text(j, "fromTs");
  f.toTs = opt_text(j, "toTs");
  f.event = opt_text(j, "event");
  f.sessionId = opt_text(j, "sessionId");
}

// Zero becomes 1 and 5000 becomes 1000; an absent limit gives 200.
uint32_t effective_list_limit(std::optional<uint32_t> limit) {
  if (!limit) return kAuditListDefault;
  if (*limit == 0) return 1;
  return std::min(*limit, kAuditListMax);
}

std::vector<ToolLedgerEntry> list_tool_ledger(std::optional<uint32_t> limit) {
  const uint32_t lim = effective_list_limit(limit);
  std::lock_guard lock(tool_ledger_lock());
  fs::path ledger = tool_ledger_path();
  std::error_code ec;
  if (!fs::is_regular_file(ledger, ec)) return {};
  auto read = read_tool_ledger_lines(ledger);
  if (!read) {
    log::warn(kLogTarget, "list failed: {}", read.error());
    return {};
  }
  std::vector<ToolLedgerEntry> entries;
  for (const std::string& line : *read) {
    // Lines that don't parse are dropped before the limit applies, so they take no place in the
    // list.
    if (auto e = parse_tool_ledger_line(line)) entries.push_back(std::move(*e));
  }
  // Reversed first and cut second: entries A, B, C with a limit of 2 give C, B.
  std::reverse(entries.begin(), entries.end());
  if (entries.size() > lim) entries.resize(lim);
  return entries;
}

// A full timestamp is tried before a plain date. Absent, blank or unreadable text gives no value,
// which the export treats as no bound on that side.
std::optional<int64_t> parse_filter_bound_ms(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string_view t = trim_unicode(*text);
  if (t.empty()) return std::nullopt;
  if (auto v = parse_ledger_ts_ms(t)) return v;
  return parse_ymd_date_ms(t);
}

std::string export_tool_ledger(const AuditLedgerFilter& filter) {
  std::lock_guard lock(tool_ledger_lock());
  fs::path ledger = tool_ledger_path();
  std::error_code ec;
  if (!fs::is_regular_file(ledger, ec)) return {};
  auto text = read_whole_file(ledger, kStoreFileCap);
  if (!text) {
    log::warn(kLogTarget, "export read failed: {}", text.error());
    return {};
  }
  if (!is_valid_utf8(*text)) {
    log::warn(kLogTarget, "export read failed: {}", "stream did not contain valid UTF-8");
    return {};
  }

  std::optional<std::string> event;
  if (filter.event) {
    std::string e(trim_unicode(*filter.event));
    // Blank text and "all" both mean any event. Event names are compared exactly, session ids
    // without regard to ASCII case.
    if (!e.empty() && e != "all") event = e;
  }
  std::optional<std::string> session;
  if (filter.sessionId) {
    std::string s(trim_unicode(*filter.sessionId));
    if (!s.empty()) session = ascii_lower(s);
  }
  auto lower = parse_filter_bound_ms(filter.fromTs);
  auto upper = parse_filter_bound_ms(filter.toTs);
  // A plain date stands for its start, so as an upper bound it is moved to the end of that day and
  // entries from the day itself still match. A bound with a time is left alone. A set upper also
  // proves that toTs has a value.
  if (upper && plain_date_10(trim_unicode(*filter.toTs))) *upper += kLastMsOfDay;

  std::string out;
  std::string_view rest(*text);
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    // The last line may lack a newline; then everything left is consumed and the loop ends.
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    auto e = parse_tool_ledger_line(line);
    if (!e) continue;
    if (event && e->event != *event) continue;
    // An entry without a session id never matches a session filter.
    if (session && (!e->sessionId || ascii_lower(*e->sessionId) != *session)) continue;
    if (lower || upper) {
      auto ts = parse_ledger_ts_ms(e->ts);
      // Once either bound is set, an entry whose time can't be read is left out; without bounds
      // its time isn't looked at.
      if (!ts || (lower && *ts < *lower) || (upper && *ts > *upper)) continue;
    }
    // The line is written anew from the parsed entry, not copied from the file.
    if (auto l = tool_ledger_line(*e)) {
      out += *l;
      out += '\n';
    }
  }
  return out;
}

}  // namespace morvet
