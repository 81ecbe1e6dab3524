// The agent CLI's worktree database commands: the timed runs, the unsupported-subcommand tests, the
// key-value and statistics readers, the database path reader and the three database commands.
#include "git/cli_worktrees.hpp"

#include <fmt/format.h>

#include <cmath>
#include <filesystem>
#include <limits>

#include "core/json_strict.hpp"
#include "core/text_util.hpp"

namespace morvet {

namespace fs = std::filesystem;

namespace {

// Runs the three `worktree db` subcommands through the given runner and turns their captured text
// into JSON answers. Each command checks in the same order: the run itself failed, the CLI doesn't
// know the subcommand, and only then what the output says. Statistics arrive as JSON or as "key:
// value" lines, and both readers feed `apply_stat_field`, so they share one set of key names. The
// path helpers also serve the worktree list. No state is kept between calls.
constexpr const char* kWorktreeDbUnsupported =
    "This Morvet CLI does not include Zivo-style `worktree db` (npm 11.x product CLI). The panel is unavailable "
    "on this binary.";

// Plain substring search: the needles are lower case, so the text must be lowered first.
bool has_any(std::string_view text, std::initializer_list<std::string_view> needles) {
  for (auto n : needles) {
    if (text.find(n) != std::string_view::npos) return true;
  }
  return false;
}

// The newline keeps a phrase from forming across the end of one stream and the start of the other.
std::string joined_lower(std::string_view first, std::string_view second) {
  return ascii_lower(std::string(first) + "\n" + std::string(second));
}

// A count's value: the first number in it, but never one written with a minus sign, which no count has.
std::optional<uint64_t> stat_count(std::string_view value) {
  const std::string_view t = trim_unicode(value);
  const size_t digit = t.find_first_of("0123456789");
  // Needed because `first_integer` starts at the digit and would read "-5" as 5.
  if (digit != std::string_view::npos && digit > 0 && t[digit - 1] == '-') return std::nullopt;
  return first_integer(t);
}

bool run_says_not_found(const std::string& failure) { return ascii_lower(failure).find("not found") != std::string::npos; }

}  // namespace

// A rejection phrase counts only when the text also names `db` or `worktree`, so a complaint about
// some other command isn't taken for a missing database.
bool is_worktree_db_unsupported(std::string_view first, std::string_view second) {
  const std::string t = joined_lower(first, second);
  const bool rejection = has_any(t, {"unrecognized subcommand", "unknown subcommand", "unexpected subcommand", "unknown command"});
  const bool names = has_any(t, {"'db'", "\"db\"", "`db`", " subcommand db", " subcommand 'db'", " subcommand \"db\"",
                                 "'worktree'", "\"worktree\"", " subcommand worktree", "command 'worktree'",
                                 "command \"worktree\""});
  if (rejection && names) return true;
  if (has_any(t, {"wasn't recognized", "was not recognized"}) && has_any(t, {"db", "worktree"})) return true;
  // These phrases count alone: a CLI that knows `worktree` but not `db` may see the extra words as
  // surplus arguments.
  if (has_any(t, {"too many arguments", "expected 1 argument", "expected at most 1 argument"})) return true;
  return is_cli_flag_unsupported(first, second);
}

// Splits at the first colon, so the value keeps later ones. Bullets go, case is lowered and
// underscores become spaces: "• DB_Size:  12 MB" gives "db size" and "12 MB". A heading such as
// "Stats:" has no value and gives nothing.
std::optional<std::pair<std::string, std::string>> parse_key_value_line(std::string_view line) {
  const std::string_view t = trim_unicode(line);
  const size_t colon = t.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view key = trim_unicode(t.substr(0, colon));
  while (true) {
    if (key.starts_with('*') || key.starts_with('-')) {
      key.remove_prefix(1);
    } else if (key.starts_with("\xE2\x80\xA2")) {
      // The bullet "•" takes three bytes in UTF-8, and all three must go to keep the key valid.
      key.remove_prefix(3);
    } else {
      break;
    }
  }
  std::string lowered = ascii_lower(trim_unicode(key));
  for (auto& c : lowered) {
    if (c == '_') c = ' ';
  }
  std::string normalized;
  // A space is written only once a further character follows, so runs of blanks become one space
  // and none is left at either end.
  bool gap = false;
  for (char c : lowered) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
      gap = !normalized.empty();
      continue;
    }
    if (gap) normalized += ' ';
    gap = false;
    normalized += c;
  }
  std::string value(trim_unicode(t.substr(colon + 1)));
  if (normalized.empty() || value.empty()) return std::nullopt;
  return std::make_pair(std::move(normalized), std::move(value));
}

// Reads the first run of digits and ignores what surrounds it: "v12.5" gives 12. A number too
// large for 64 bits gives nothing rather than wrapping.
std::optional<uint64_t> first_integer(std::string_view text) {
  const std::string_view t = trim_unicode(text);
  const size_t start = t.find_first_of("0123456789");
  if (start == std::string_view::npos) return std::nullopt;
  uint64_t n = 0;
  for (size_t i = start; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i) {
    const uint64_t d = static_cast<uint64_t>(t[i] - '0');
    // Tests before multiplying, since the product itself could wrap. With n = 1844674407370955161,
    // a next digit of 5 just fits the maximum, while 6 lowers the limit to 1844674407370955160 and
    // is refused.
    if (n > (std::numeric_limits<uint64_t>::max() - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

// Expects a key already lowered and with spaces for separators; unknown keys are ignored. The
// first readable value wins, and an unreadable one leaves the field open: "total: n/a" followed by
// "count: 4" gives a total of 4.
void apply_stat_field(WorktreeDbStats& s, std::string_view key, std::string_view value) {
  auto count = [&](std::optional<uint64_t>& field) {
    if (!field) field = stat_count(value);
  };
  auto is = [&](std::initializer_list<std::string_view> keys) {
    for (auto k : keys) {
      if (key == k) return true;
    }
    return false;
  };
  if (is({"total", "count", "records", "total count", "total records"})) {
    count(s.total);
  } else if (is({"alive", "live", "active", "alive records"})) {
    count(s.alive);
  } else if (is({"dead", "gone", "stale", "missing", "dead records"})) {
    count(s.dead);
  } else if (is({"size", "db size", "file size", "database size"})) {
    if (s.db_size) return;
    const std::string_view v = trim_unicode(value);
    if (v.empty()) return;
    // The text is kept for display even when no byte count can be read from it.
    s.db_size = std::string(v);
    s.db_size_bytes = parse_size_bytes(v);
  }
}

// Whole numbers take the exact integer route. Other text is split into digits and letters, with
// separators dropped: "1.5 MB" becomes 1.5 and "mb", so 1.5 × 1048576 = 1572864. Units step by
// 1024, and "kb" means the same as "kib". An unknown unit gives nothing.
std::optional<uint64_t> parse_size_bytes(std::string_view text) {
  const std::string_view t = trim_unicode(text);
  std::string_view digits = t.starts_with('+') ? t.substr(1) : t;
  if (!digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos) {
    // An integer too large for 64 bits falls through to the floating-point route, which decides
    // between the maximum and no value.
    if (auto n = first_integer(digits)) return n;
  }
  std::string number, unit;
  bool dot = false;
  for (char c : ascii_lower(t)) {
    if (c >= '0' && c <= '9') {
      number += c;
    } else if (c == '.') {
      if (!dot) number += c;
      dot = true;
    } else if (c >= 'a' && c <= 'z') {
      unit += c;
    }
  }
  if (number.empty() || number == ".") return std::nullopt;
  char* end = nullptr;
  const double x = std::strtod(number.c_str(), &end);
  if (end == number.c_str() || !std::isfinite(x)) return std::nullopt;
  double mult = 0;
  if (unit.empty() || unit == "b" || unit == "byte" || unit == "bytes") mult = 1;
  else if (unit == "k" || unit == "kb" || unit == "kib") mult = 1024.0;
  else if (unit == "m" || unit == "mb" || unit == "mib") mult = 1048576.0;
  else if (unit == "g" || unit == "gb" || unit == "gib") mult = 1073741824.0;
  else return std::nullopt;
  const double bytes = std::round(x * mult);
  constexpr double kTwo64 = 18446744073709551616.0;
  // A double can't hold the 64-bit maximum and rounds it up to 2^64, so exactly 2^64 is taken as
  // the maximum and anything larger is refused. Both tests must precede the cast, which is
  // undefined for values out of range.
  if (bytes > kTwo64) return std::nullopt;
  if (bytes >= kTwo64) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(bytes);
}

// Gives nothing only when the text isn't JSON. Valid JSON without known fields gives empty
// statistics, so callers test for both.
std::optional<WorktreeDbStats> read_stats_json(std::string_view text) {
  const SortedJson parsed = parse_json_or_discarded<SortedJson>(text);
  if (parsed.is_discarded()) return std::nullopt;
  const SortedJson* chosen = &parsed;
  if (parsed.is_object()) {
    // The first wrapper key present is used whatever its type; if it isn't an object, the result
    // is empty statistics.
    for (const char* k : {"stats", "statistics", "data"}) {
      if (auto it = parsed.find(k); it != parsed.end()) {
        chosen = &*it;
        break;
      }
    }
  }
  WorktreeDbStats s;
  if (!chosen->is_object()) return s;
  // The order matters because the first readable value for a field wins: in {"total": 5, "count":
  // 7} "count" sorts first, and the total becomes 7.
  for (const auto& [name, value] : chosen->items()) {  // sorted by name, byte by byte
    std::string key = ascii_lower(trim_unicode(name));
    for (auto& c : key) {
      if (c == '_' || c == '-') c = ' ';
    }
    std::string v;
    if (value.is_string()) {
      // Values become text so that JSON and plain output pass through the same field rules.
      v = value.get<std::string>();
    } else if (value.is_number_unsigned()) {
      // Must come before the signed test, which is also true for unsigned numbers and would
      // misread those above the signed range.
      v = std::to_string(value.get<uint64_t>());
    } else if (value.is_number_integer()) {
      v = std::to_string(value.get<int64_t>());
    } else if (value.is_number_float()) {
      const double d = value.get<double>();
      // Whole floats are written without a fraction, so 12.0 becomes "12". Values at 2^64 are
      // clamped in the next step, because casting them would be undefined.
      if (d >= 0 && d <= 18446744073709551616.0 && d - std::floor(d) < std::ldexp(1.0, -52)) {
        v = d >= 18446744073709551615.0 ? std::string("18446744073709551615")
                                        : std::to_string(static_cast<uint64_t>(std::floor(d)));
      } else {
        v = fmt::format("{}", d);
      }
    } else {
      continue;
    }
    apply_stat_field(s, key, v);
    // These keys hold bare byte counts. A count already derived from a size text stays: "db_size"
    // sorts before "db_size_bytes", so "1.5 MB" there settles the value at 1572864.
    if ((key == "db size bytes" || key == "size bytes" || key == "dbsize") && !s.db_size_bytes) {
      s.db_size_bytes = stat_count(v);
    }
  }
  return s;
}

WorktreeDbStats read_stats_text(std::string_view text) {
  WorktreeDbStats s;
  for (std::string_view line : text_lines(text)) {
    if (auto kv = parse_key_value_line(line)) apply_stat_field(s, kv->first, kv->second);
  }
  return s;
}

// Returns nothing when no field is set. The size text is preferred to the raw byte count, as in
// "12 total · 9 alive · 3 dead · 1.5 MB".
std::optional<std::string> format_stats_summary(const WorktreeDbStats& s) {
  std::vector<std::string> parts;
  if (s.total) parts.push_back(fmt::format("{} total", *s.total));
  if (s.alive) parts.push_back(fmt::format("{} alive", *s.alive));
  if (s.dead) parts.push_back(fmt::format("{} dead", *s.dead));
  if (s.db_size) {
    parts.push_back(*s.db_size);
  } else if (s.db_size_bytes) {
    parts.push_back(fmt::format("{} B", *s.db_size_bytes));
  }
  if (parts.empty()) return std::nullopt;
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : " \xC2\xB7 ") + p;
  return out;
}

Json stats_to_json(const WorktreeDbStats& s) {
  // Starts as an object so that empty statistics give {} and not null.
  Json j = Json::object();
  if (s.total) j["total"] = *s.total;
  if (s.alive) j["alive"] = *s.alive;
  if (s.dead) j["dead"] = *s.dead;
  if (s.db_size) j["dbSize"] = *s.db_size;
  if (s.db_size_bytes) j["dbSizeBytes"] = *s.db_size_bytes;
  return j;
}

// Judges the shape alone, without touching the disk. Absolute, home and drive paths pass ("/srv",
// "~/x", "C:\x"); relative ones such as "src/app" and forms such as "~bob" don't.
bool is_path_like(std::string_view t) {
  if (t.size() == 1) return t[0] == '/' || t[0] == '~';
  if (t.starts_with("~/") || t.starts_with("~\\") || t.starts_with('/')) return true;
  return t.size() >= 3 && ((t[0] >= 'a' && t[0] <= 'z') || (t[0] >= 'A' && t[0] <= 'Z')) && t[1] == ':' &&
         (t[2] == '/' || t[2] == '\\');
}

// Expands only a leading "~" that stands alone or has a separator after it, then turns backslashes
// into slashes: with home /home/u, "~\work\app" becomes /home/u/work/app. The path need not exist.
std::string normalize_cli_path(std::string_view text, std::string_view home) {
  const std::string_view t = trim_unicode(text);
  std::string out;
  if (t == "~") {
    out = std::string(home);
  } else if (t.starts_with("~/") || t.starts_with("~\\")) {
    out = utf8_lossy((fs::path(std::string(home)) / std::string(t.substr(2))).string());
  } else {
    out = std::string(t);
  }
  out = std::string(trim_unicode(out));
  for (auto& c : out) {
    if (c == '\\') c = '/';
  }
  return out;
}

Json cli_worktree_db_rebuild(const CliCaptured& run) {
  Json r = {{"ok", false}, {"available", false}};
  // Works on whatever `r` holds when called. `r` is replaced further down, so this must come last
  // or the two flags would be lost.
  auto finish = [&](bool cli_found, bool unsupported) {
    r["cliFound"] = cli_found;
    r["unsupported"] = unsupported;
    return r;
  };
  auto out = run({"worktree", "db", "rebuild"}, kWorktreeDbLimitSecs);
  if (!out) {
    r["reason"] = utf8_first_chars(out.error(), 240);
    return finish(!run_says_not_found(out.error()), false);
  }
  // Tested before the output is read, so the text of a rejection is never searched for counts.
  if (is_worktree_db_unsupported(out->stderr, out->stdout)) {
    r["reason"] = kWorktreeDbUnsupported;
    return finish(true, true);
  }
  std::optional<uint64_t> discovered, registered, already;
  for (std::string_view line : text_lines(out->stdout)) {
    auto kv = parse_key_value_line(line);
    if (!kv) continue;
    const std::string& k = kv->first;
    std::optional<uint64_t>* slot = nullptr;
    if (k == "found" || k == "discovered") slot = &discovered;
    else if (k == "new" || k == "added" || k == "registered") slot = &registered;
    else if (k == "already" || k == "tracked" || k == "unchanged" || k == "already tracked") slot = &already;
    // The first readable line for a slot wins: "Found: 12" followed by "Discovered: 9" keeps 12.
    if (slot && !*slot) *slot = stat_count(kv->second);
  }
  std::optional<std::string> message;
  if (!out->stdout.empty()) message = utf8_first_chars(out->stdout, 400);
  else if (!out->stderr.empty()) message = utf8_first_chars(out->stderr, 400);
  // `available` is true even after a failed rebuild, because the subcommand exists; `ok` carries
  // the outcome.
  r = Json{{"ok", out->success}, {"available", true}};
  if (message) r["message"] = *message;
  if (discovered) r["discovered"] = *discovered;
  if (registered) r["registered"] = *registered;
  if (already) r["alreadyTracked"] = *already;
  if (!out->success) r["reason"] = message.value_or("morvet worktree db rebuild failed");
  return finish(true, false);
}

Json cli_worktree_db_stats(const CliCaptured& run) {
  Json r = {{"available", false}};
  auto finish = [&](bool cli_found, bool unsupported, const char* source) {
    r["cliFound"] = cli_found;
    r["unsupported"] = unsupported;
    r["source"] = source;
    return r;
  };
  auto out = run({"worktree", "db", "stats"}, kWorktreeDbLimitSecs);
  if (!out) {
    r["reason"] = utf8_first_chars(out.error(), 240);
    return finish(!run_says_not_found(out.error()), false, "none");
  }
  if (is_worktree_db_unsupported(out->stderr, out->stdout)) {
    r["reason"] = kWorktreeDbUnsupported;
    return finish(true, true, "none");
  }
  std::optional<std::string> raw;
  if (!out->stdout.empty()) raw = utf8_first_chars(out->stdout, 800);
  // Call it only with statistics that hold a field: the summary is dereferenced unchecked. Both
  // calls below test `empty()` first.
  auto answer = [&](const WorktreeDbStats& s, const char* source) {
    r = Json{{"available", true}, {"stats", stats_to_json(s)}, {"summary", *format_stats_summary(s)}};
    if (raw) r["raw"] = *raw;
    return finish(true, false, source);
  };
  // JSON is tried only when the output opens with a brace. Unreadable JSON, or JSON without known
  // fields, still goes to the line reader.
  if (out->stdout.starts_with('{')) {
    if (auto s = read_stats_json(out->stdout); s && !s->empty()) return answer(*s, "json");
  }
  if (auto s = read_stats_text(out->stdout); !s.empty()) return answer(s, "text");
  // The command worked but no field was recognised: the start of the output stands in as the
  // summary, and `reason` says why there are no statistics.
  if (out->success) {
    r = Json{{"available", true}};
    if (raw) {
      r["summary"] = *raw;
      r["raw"] = *raw;
    }
    r["reason"] = "could not parse worktree DB stats";
    return finish(true, false, "none");
  }
  r["reason"] = out->stderr.empty() ? std::string("morvet worktree db stats failed") : utf8_first_chars(out->stderr, 240);
  return finish(true, false, "none");
}

// Searches the output twice, first for a line or label with a clear path, then for looser text.
// The exit status counts only when neither search finds one.
Json cli_worktree_db_path(const CliCaptured& run, std::string_view home) {
  Json r = {{"available", false}};
  auto failed = [&](std::string reason, bool cli_found, bool unsupported) {
    r["pathOk"] = false;
    r["reason"] = std::move(reason);
    r["cliFound"] = cli_found;
    r["unsupported"] = unsupported;
    return r;
  };
  auto out = run({"worktree", "db", "path"}, kWorktreeDbLimitSecs);
  if (!out) return failed(utf8_first_chars(out.error(), 240), !run_says_not_found(out.error()), false);
  if (is_worktree_db_unsupported(out->stderr, out->stdout)) return failed(kWorktreeDbUnsupported, true, true);
  const auto lines = text_lines(out->stdout);
  std::string found;
  for (std::string_view raw_line : lines) {
    const std::string_view line = trim_unicode(raw_line);
    if (line.empty()) continue;
    const std::string lower = ascii_lower(line);
    // Without this, "Error: /tmp/x missing" would give the text after its colon as the database
    // path.
    if (lower.size() >= 6 && (lower.starts_with("usage:") || lower.starts_with("error:"))) continue;
    // A label naming the database ("Worktree DB path: ~/…") still gives the path after its colon; other
    // lines that name the subcommand are help text.
    const size_t colon = line.find(':');
    const std::string_view after = colon == std::string_view::npos ? std::string_view{} : trim_unicode(line.substr(colon + 1));
    std::string_view candidate;
    if (lower.find("worktree db") != std::string::npos || lower == "path") {
      if (!is_path_like(after)) continue;
      candidate = after;
    } else if (is_path_like(line)) {
      // The whole line is tested before the part after the colon, or "C:/data/wt.db" would lose
      // its drive and become "/data/wt.db".
      candidate = line;
    } else {
      if (!is_path_like(after)) continue;
      candidate = after;
    }
    found = normalize_cli_path(candidate, home);
    if (!found.empty()) break;
  }
  if (found.empty()) {
    // The second search takes the first line with a separator in it, which admits relative paths
    // such as "data/worktrees.db".
    for (std::string_view raw_line : lines) {
      const std::string_view line = trim_unicode(raw_line);
      if (line.empty()) continue;
      std::string p = normalize_cli_path(line, home);
      if (p.find('/') != std::string::npos || p.find('\\') != std::string::npos) {
        found = std::move(p);
        break;
      }
    }
  }
  if (found.empty()) {
    if (out->success) return failed("could not parse worktree DB path", true, false);
    return failed(out->stderr.empty() ? std::string("morvet worktree db path failed") : utf8_first_chars(out->stderr, 240),
                  true, false);
  }
  // The error code makes an unreadable location count as absent instead of throwing. A path that
  // doesn't exist yet is still returned, with `pathOk` false.
  std::error_code ec;
  const bool exists = fs::exists(fs::status(fs::path(found), ec));
  return Json{{"available", true}, {"path", found}, {"pathOk", exists}, {"cliFound", true}, {"unsupported", false}};
}

}  // namespace morvet
