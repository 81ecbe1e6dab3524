// The JSONL tool ledger: building records, appending, size rotation, retention pruning, the pending map.
#include "permissions/tool_ledger.hpp"

#include <date/date.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <map>

#include "core/file_io.hpp"
#include "core/json_strict.hpp"
#include "core/logging.hpp"
#include "core/own_notes.hpp"
#include "core/paths.hpp"
#include "core/text_util.hpp"
#include "core/time_format.hpp"
#include "stores/redact.hpp"
#include "stores/settings.hpp"

namespace morvet {

namespace {

constexpr const char* kToolLedgerLogTarget = "morvet_gui_lib::tool_ledger";
constexpr int64_t kDayMs = 86'400'000;
constexpr size_t kShortLimit = 120;
constexpr size_t kSummaryLimit = 240;
constexpr size_t kPathLimit = 512;


bool known_event(std::string_view e) { return e == "tool_start" || e == "tool_end" || e == "permission"; }

std::optional<std::string> cleaned_opt(const std::optional<std::string>& v, size_t limit) {
  if (!v) return std::nullopt;
  std::string c = sanitize_ledger_text(*v, limit);
  if (c.empty()) return std::nullopt;
  return c;
}

std::string tool_name_or_unknown(std::string_view name) {
  std::string c = sanitize_ledger_text(name, kShortLimit);
  return c.empty() ? "unknown" : c;
}

int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Reads an unsigned decimal of min..max digits at s[i]; advances i.
std::optional<int> read_num(std::string_view s, size_t& i, size_t min_digits, size_t max_digits) {
  size_t start = i;
  int v = 0;
  while (i < s.size() && i - start < max_digits && s[i] >= '0' && s[i] <= '9') v = v * 10 + (s[i++] - '0');
  if (i - start < min_digits) return std::nullopt;
  return v;
}

bool take(std::string_view s, size_t& i, char c) {
  if (i < s.size() && s[i] == c) {
    ++i;
    return true;
  }
  return false;
}

std::optional<int64_t> civil_ms(int y, int mo, int d, int h, int mi, int sec) {
  if (mo < 1 || mo > 12 || d < 1 || h > 23 || mi > 59 || sec > 60) return std::nullopt;
  // date::year keeps a short: a wider year would come back as another one.
  if (y < static_cast<int>(date::year::min()) || y > static_cast<int>(date::year::max())) return std::nullopt;
  date::year_month_day ymd{date::year{y}, date::month{static_cast<unsigned>(mo)}, date::day{static_cast<unsigned>(d)}};
  if (!ymd.ok()) return std::nullopt;
  int64_t days = date::sys_days{ymd}.time_since_epoch().count();
  return days * kDayMs + (static_cast<int64_t>(h) * 3600 + mi * 60 + sec) * 1000;
}

struct LooseDate {
  int year = 0, month = 0, day = 0;
};

// "[+-]%Y-%m-%d" with fields of one or more digits at s[i]; advances i past it.
std::optional<LooseDate> read_loose_date(std::string_view s, size_t& i) {
  const bool neg = take(s, i, '-') ? true : (take(s, i, '+'), false);
  auto y = read_num(s, i, 1, 9);
  if (!y || !take(s, i, '-')) return std::nullopt;
  auto mo = read_num(s, i, 1, 2);
  if (!mo || !take(s, i, '-')) return std::nullopt;
  auto d = read_num(s, i, 1, 2);
  if (!d) return std::nullopt;
  return LooseDate{neg ? -*y : *y, *mo, *d};
}

// "%Y-%m-%dT%H:%M:%SZ" with fields of one or more digits.
std::optional<int64_t> parse_loose_utc(std::string_view s) {
  size_t i = 0;
  auto date = read_loose_date(s, i);
  if (!date || !take(s, i, 'T')) return std::nullopt;
  auto h = read_num(s, i, 1, 2);
  if (!h || !take(s, i, ':')) return std::nullopt;
  auto mi = read_num(s, i, 1, 2);
  if (!mi || !take(s, i, ':')) return std::nullopt;
  auto sec = read_num(s, i, 1, 2);
  if (!sec || !take(s, i, 'Z') || i != s.size()) return std::nullopt;
  return civil_ms(date->year, date->month, date->day, *h, *mi, *sec);
}

// Replaces the ledger with `text` through the one atomic replace; `prefix` names the act in errors.
Status replace_ledger_text(const fs::path& ledger, std::string_view text, const char* prefix) {
  if (auto st = replace_file_atomically(ledger, text, ReplaceFileOptions{}); !st)
    return fail(fmt::format("{} {}", prefix, st.error()));
  return {};
}

// The same with the lines, each ended.
Status rewrite_ledger(const fs::path& ledger, const std::vector<std::string>& lines, const char* prefix) {
  size_t size = 0;
  for (const auto& l : lines) size += l.size() + 1;
  std::string text;
  text.reserve(size);
  for (const auto& l : lines) {
    text += l;
    text += '\n';
  }
  return replace_ledger_text(ledger, text, prefix);
}

// Appends `line` (ended) to the ledger; the ledger's length after it. Only a ledger provably the app's
// is written to: a link at its name is refused, never followed, and a ledger that shares its file with
// another name (a hard link a user made) is written anew, what it held and the line, as a file of the
// app's own: the other name keeps its bytes and the ledger keeps recording. Not flushed: a flush a line
// would hold every tool call on the disk, and a log's last lines may go at a power cut.
Result<uint64_t> append_ledger_line(const fs::path& ledger, const std::string& line) {
  auto appended = append_own_note(ledger, line, OwnAppendHow{.flush = false});
  if (appended) return *appended;
  if (appended.error().shared.fd < 0) return fail(fmt::format("append: {}", appended.error().why));
  auto held = read_whole_fd(appended.error().shared.fd, kToolLedgerReadCap, ledger.string());
  if (!held) return fail(fmt::format("read a shared ledger: {}", held.error()));
  std::string text = std::move(*held);
  if (!text.empty() && text.back() != '\n') text += '\n';
  text += line;
  if (auto st = replace_ledger_text(ledger, text, "rewrite a shared ledger:"); !st) return fail(st.error());
  return text.size();
}

std::string strip_cr(std::string line) {
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

Status rotate_tool_ledger(const fs::path& ledger) {
  auto read = read_tool_ledger_lines(ledger);
  if (!read) return fail(fmt::format("rotate read: {}", read.error()));
  std::vector<std::string> lines;
  for (std::string& line : *read) {
    line = strip_cr(std::move(line));
    if (trim_unicode(line).empty()) continue;
    lines.push_back(std::move(line));
  }
  const size_t n = lines.size();
  if (n < 2) return rewrite_ledger(ledger, {}, "rotate");
  size_t keep = n > 2000 ? std::min<size_t>(n, 4000) : n / 2;
  std::vector<std::string> kept(lines.end() - static_cast<std::ptrdiff_t>(keep), lines.end());
  if (auto st = rewrite_ledger(ledger, kept, "rotate"); !st) return st;
  log_emit(LogLevel::Info, kToolLedgerLogTarget, "rotated tool ledger (size budget)", {{"kept", std::to_string(keep)}});
  return {};
}

Status append_locked(const ToolLedgerEntry& entry) {
  fs::path ledger = tool_ledger_path();
  std::error_code ec;
  fs::create_directories(ledger.parent_path(), ec);
  if (ec) return fail(fmt::format("mkdir: {}", ec.message()));
  auto line = tool_ledger_line(entry);
  if (!line) return fail(line.error());
  // The line with its break in one write, so that no crash leaves one without the other.
  *line += '\n';
  auto size = append_ledger_line(ledger, *line);
  if (!size) return fail(size.error());
  if (*size > kToolLedgerMaxBytes) {
    if (auto r = rotate_tool_ledger(ledger); !r) return r;
  }
  if (auto pruned = prune_tool_ledger(ledger, audit_ledger_retention_days()); !pruned) return fail(pruned.error());
  return {};
}

struct PendingMap {
  std::mutex mu;
  std::map<std::pair<std::string, uint64_t>, std::pair<std::string, std::string>> entries;
};

PendingMap& pending() {
  static PendingMap m;
  return m;
}

}  // namespace

void to_json(Json& j, const ToolLedgerEntry& e) {
  j = Json::object();
  j["ts"] = e.ts;
  if (e.sessionId) j["sessionId"] = *e.sessionId;
  if (e.projectPath) j["projectPath"] = *e.projectPath;
  j["toolName"] = e.toolName;
  j["event"] = e.event;
  if (e.permission) j["permission"] = *e.permission;
  if (e.outcome) j["outcome"] = *e.outcome;
  if (e.summary) j["summary"] = *e.summary;
}

std::mutex& tool_ledger_lock() {
  static std::mutex mu;
  return mu;
}

std::string ledger_now_ts() {
  auto now = std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now());
  return date::format("%Y-%m-%dT%H:%M:%SZ", now);
}

ToolLedgerEntry record_tool_ledger_event(std::string_view session_id, const std::optional<std::string>& project_path,
                                         std::string_view tool_name, std::string_view event,
                                         const std::optional<std::string>& permission,
                                         const std::optional<std::string>& outcome,
                                         const std::optional<std::string>& summary) {
  ToolLedgerEntry e;
  e.toolName = tool_name_or_unknown(tool_name);
  e.event = known_event(event) ? std::string(event) : sanitize_ledger_text(event, kShortLimit);
  e.permission = cleaned_opt(permission, kShortLimit);
  e.outcome = cleaned_opt(outcome, kShortLimit);
  e.summary = cleaned_opt(summary, kSummaryLimit);
  e.sessionId = cleaned_opt(std::string(session_id), kShortLimit);
  e.projectPath = cleaned_opt(project_path, kPathLimit);
  e.ts = ledger_now_ts();
  return e;
}

fs::path tool_ledger_path() {
  fs::path dir = app_home_dir() / "audit";
  std::error_code ec;
  fs::create_directories(dir, ec);
  return dir / "tool_ledger.jsonl";
}

Result<std::string> tool_ledger_line(const ToolLedgerEntry& entry) {
  // Values are redacted one by one before serialising, so a masked token never eats JSON punctuation.
  auto red = [](const std::string& v) { return std::string(trim_unicode(redact_secrets(v))); };
  auto red_opt = [&](const std::optional<std::string>& v) -> std::optional<std::string> {
    if (!v) return std::nullopt;
    return red(*v);
  };
  ToolLedgerEntry r{red(entry.ts),       red_opt(entry.sessionId),  red_opt(entry.projectPath),
                    red(entry.toolName), red(entry.event),          red_opt(entry.permission),
                    red_opt(entry.outcome), red_opt(entry.summary)};
  try {
    return Json(r).dump() + " ";
  } catch (const std::exception& e) {
    return fail(fmt::format("serialize: {}", e.what()));
  }
}

void append_tool_ledger(const ToolLedgerEntry& entry) {
  std::lock_guard lock(tool_ledger_lock());
  // A refusal met at every tool call (a link at the ledger's name) is told once, and again when it
  // changes or after an append that went through. Guarded by the ledger lock.
  static std::string last_failure;
  auto st = append_locked(entry);
  if (st) {
    last_failure.clear();
    return;
  }
  if (st.error() == last_failure) return;
  last_failure = st.error();
  log::warn(kToolLedgerLogTarget, "append failed: {}", last_failure);
}

uint32_t effective_retention_days(uint32_t days) { return days == 7 || days == 30 || days == 90 ? days : 0; }

uint32_t audit_ledger_retention_days() { return effective_retention_days(load_settings().auditLedgerRetentionDays); }

Result<std::vector<std::string>> read_tool_ledger_lines(const fs::path& ledger) {
  auto text = read_whole_file(ledger, kToolLedgerReadCap);
  if (!text) return std::unexpected(text.error());
  std::vector<std::string> lines;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    lines.emplace_back(rest.substr(0, nl));
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return lines;
}

Result<uint32_t> prune_tool_ledger(const fs::path& ledger, uint32_t days) {
  if (effective_retention_days(days) == 0) return 0u;
  std::error_code ec;
  if (!fs::is_regular_file(ledger, ec)) return 0u;
  auto read = read_tool_ledger_lines(ledger);
  if (!read) return 0u;
  const int64_t cutoff = now_ms() - static_cast<int64_t>(days) * kDayMs;
  std::vector<std::string> kept;
  uint32_t dropped = 0;
  auto count = [&] {
    if (dropped < UINT32_MAX) ++dropped;
  };
  for (std::string& line : *read) {
    line = strip_cr(std::move(line));
    if (trim_unicode(line).empty()) continue;
    auto entry = parse_tool_ledger_line(line);
    if (!entry) {
      count();
      continue;
    }
    auto ts = parse_ledger_ts_ms(entry->ts);
    if (ts && *ts < cutoff) {
      count();
      continue;
    }
    if (auto l = tool_ledger_line(*entry)) kept.push_back(std::move(*l));
  }
  if (dropped == 0) return 0u;
  if (auto st = rewrite_ledger(ledger, kept, "prune"); !st) return fail(st.error());
  log_emit(LogLevel::Info, kToolLedgerLogTarget, "pruned tool ledger by retention",
           {{"kept", std::to_string(kept.size())}, {"dropped", std::to_string(dropped)}, {"days", std::to_string(days)}});
  return dropped;
}

Result<uint32_t> prune_tool_ledger_now(std::optional<uint32_t> retention_days) {
  std::lock_guard lock(tool_ledger_lock());
  uint32_t days = retention_days ? effective_retention_days(*retention_days) : audit_ledger_retention_days();
  return prune_tool_ledger(tool_ledger_path(), days);
}

Status clear_tool_ledger() {
  std::lock_guard lock(tool_ledger_lock());
  fs::path ledger = tool_ledger_path();
  // A ledger that was never written stays absent; only a regular file is emptied, by a new empty one in
  // its place (never through a link, nor under the file's other names).
  struct stat st {};
  if (::lstat(ledger.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    if (auto done = rewrite_ledger(ledger, {}, "clear:"); !done) return done;
  }
  clear_pending_tool_starts();
  return {};
}

std::optional<ToolLedgerEntry> parse_tool_ledger_line(std::string_view line) {
  std::string_view t = trim_unicode(line);
  if (t.empty()) return std::nullopt;
  const Json j = parse_json_or_discarded(t);
  if (!j.is_object()) return std::nullopt;
  auto ev = j.find("event");
  if (ev == j.end() || !ev->is_string()) return std::nullopt;
  std::string event(trim_unicode(ev->get<std::string>()));
  if (!known_event(event)) return std::nullopt;
  // The camelCase key wins whenever it is present, whatever its value.
  auto field = [&](const char* camel, const char* snake) -> const Json* {
    auto it = j.find(camel);
    if (it != j.end()) return &*it;
    if (snake) {
      it = j.find(snake);
      if (it != j.end()) return &*it;
    }
    return nullptr;
  };
  auto text = [&](const char* camel, const char* snake, size_t limit) -> std::optional<std::string> {
    const Json* v = field(camel, snake);
    if (!v || !v->is_string()) return std::nullopt;
    return cleaned_opt(v->get<std::string>(), limit);
  };
  ToolLedgerEntry e;
  e.event = event;
  e.toolName = text("toolName", "tool_name", kShortLimit).value_or("unknown");
  const Json* ts = field("ts", nullptr);
  if (ts && ts->is_string() && !trim_unicode(ts->get<std::string>()).empty()) {
    e.ts = std::string(trim_unicode(ts->get<std::string>()));
  } else {
    e.ts = ledger_now_ts();
  }
  e.sessionId = text("sessionId", "session_id", kShortLimit);
  e.projectPath = text("projectPath", "project_path", kPathLimit);
  e.permission = text("permission", nullptr, kShortLimit);
  e.outcome = text("outcome", nullptr, kShortLimit);
  e.summary = text("summary", nullptr, kSummaryLimit);
  return e;
}

std::optional<int64_t> parse_ledger_ts_ms(std::string_view text) {
  std::string_view t = trim_unicode(text);
  if (auto v = parse_rfc3339(t))
    return std::chrono::duration_cast<std::chrono::milliseconds>(v->time_since_epoch()).count();
  return parse_loose_utc(t);
}

std::optional<int64_t> parse_ymd_date_ms(std::string_view text) {
  const std::string_view s = trim_unicode(text);
  size_t i = 0;
  auto date = read_loose_date(s, i);
  if (!date || i != s.size()) return std::nullopt;
  return civil_ms(date->year, date->month, date->day, 0, 0, 0);
}

void record_pending_tool_start(std::string_view session_id, uint64_t request_id, std::string_view tool_name,
                               std::string_view summary) {
  std::string sid(trim_unicode(session_id));
  if (sid.empty()) return;
  std::string tool = tool_name_or_unknown(tool_name);
  std::string sum = sanitize_ledger_text(summary, kSummaryLimit);
  auto& m = pending();
  std::lock_guard lock(m.mu);
  if (m.entries.size() > kPendingToolStartsMax) m.entries.clear();
  m.entries[{std::move(sid), request_id}] = {std::move(tool), std::move(sum)};
}

std::optional<std::pair<std::string, std::string>> take_pending_tool_start(std::string_view session_id,
                                                                           uint64_t request_id) {
  auto& m = pending();
  std::lock_guard lock(m.mu);
  auto it = m.entries.find({std::string(trim_unicode(session_id)), request_id});
  if (it == m.entries.end()) return std::nullopt;
  auto v = std::move(it->second);
  m.entries.erase(it);
  return v;
}

void clear_pending_tool_starts() {
  auto& m = pending();
  std::lock_guard lock(m.mu);
  m.entries.clear();
}

size_t pending_tool_starts_size() {
  auto& m = pending();
  std::lock_guard lock(m.mu);
  return m.entries.size();
}

}  // namespace morvet
