// The shell's view of the stores.
#include "shell_settings.hpp"

#include <date/date.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "json.hpp"
#include "paths.hpp"
#include "store.hpp"
#include "text_util.hpp"

namespace morvet {

namespace {

// Turns JSON stores under the application home into plain structs for the shell: settings, tray
// sessions and tray projects. A field is copied only when it is present with the expected type, so
// a missing or mistyped one leaves the struct's default standing instead of failing the load. The
// language comes from the stored setting, and the environment is consulted only when that setting
// is "system".
std::optional<Json> read_json(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  try {
    return Json::parse(ss.str());
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// A type other than bool is read as a string, so `out` must then accept a std::string.
template <class T>
void take(const Json& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it == j.end()) return;
  if constexpr (std::is_same_v<T, bool>) {
    if (it->is_boolean()) out = it->template get<bool>();
  } else {
    if (it->is_string()) out = it->template get<std::string>();
  }
}

// Nanoseconds since the epoch of an RFC 3339 time; nullopt when it does not parse.
std::optional<int64_t> parse_time(const std::string& s) {
  // The forms differ in the zone: an offset with a colon, a literal Z, an offset without a colon.
  // Each try needs its own stream, as a failed parse leaves the old one failed and partly read. On
  // one day, 10:00:00+02:00 and 08:00:00Z give the same count.
  for (const char* fmt : {"%FT%T%Ez", "%FT%TZ", "%FT%T%z"}) {
    std::istringstream in(s);
    date::sys_time<std::chrono::nanoseconds> t;
    in >> date::parse(fmt, t);
    if (!in.fail()) return t.time_since_epoch().count();
  }
  return std::nullopt;
}

}  // namespace

ShellSettings load_shell_settings() {
  ShellSettings s;
  auto j = read_json(app_home_dir() / "settings.json");
  if (!j || !j->is_object()) return s;
  take(*j, "theme", s.theme);
  take(*j, "launchAtLogin", s.launch_at_login);
  take(*j, "closeToTray", s.close_to_tray);
  take(*j, "keepTrayForSchedules", s.keep_tray_for_schedules);
  take(*j, "locale", s.locale);
  return s;
}

ShellLocale shell_locale_from(const std::string& setting) {
  std::string v = ascii_lower(trim_unicode(setting));
  if (v == "zh" || v == "zh-cn" || v == "zh_cn" || v == "zh-hans" || v == "zh_hans") return ShellLocale::ZhCn;
  if (v == "zh-tw" || v == "zh_tw" || v == "zh-hant" || v == "zh_hant") return ShellLocale::ZhTw;
  if (v != "system") return ShellLocale::En;
  std::string env;
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* e = std::getenv(name);
    if (e != nullptr && is_valid_utf8(e)) {
      env = e;
      break;
    }
  }
  std::string t(trim_unicode(env));
  // "zh_TW.UTF-8" loses its encoding here, becomes "zh-tw" and splits into "zh" and "tw", which
  // gives ZhTw; "zh_CN.UTF-8" has no traditional part and ends as ZhCn. Without a dot, find gives
  // npos and the whole text stays.
  t = t.substr(0, t.find('.'));
  if (t.empty()) return ShellLocale::En;
  t = ascii_lower(t);
  std::replace(t.begin(), t.end(), '_', '-');
  std::vector<std::string> parts;
  std::stringstream ss(t);
  for (std::string p; std::getline(ss, p, '-');) parts.push_back(p);
  if (parts.empty() || parts[0] != "zh") return ShellLocale::En;
  for (const auto& p : parts) {
    if (p == "tw" || p == "hk" || p == "mo" || p == "hant") return ShellLocale::ZhTw;
  }
  return ShellLocale::ZhCn;
}

ShellLocale resolve_shell_locale() { return shell_locale_from(load_shell_settings().locale); }

std::vector<TraySession> load_tray_sessions() {
  struct Row {
    TraySession s;
    bool pinned = false;
    std::optional<int64_t> updated;
    std::string updated_text;
  };
  std::vector<Row> rows;
  Json arr = load_store_array(app_home_dir() / "sessions_index.json");
  for (const auto& r : arr) {
    // The id is the one required field: a row without a string id is dropped, while other bad
    // fields keep their defaults.
    if (!r.is_object() || !r.contains("id") || !r["id"].is_string()) continue;
    Row row;
    row.s.id = r["id"].get<std::string>();
    take(r, "title", row.s.title);
    if (r.contains("projectId") && r["projectId"].is_string()) row.s.project_id = r["projectId"].get<std::string>();
    take(r, "archived", row.s.archived);
    take(r, "pinned", row.pinned);
    take(r, "updatedAt", row.updated_text);
    row.updated = parse_time(row.updated_text);
    rows.push_back(std::move(row));
  }
  // Parsed times compare as instants, so rows written with different offsets still order
  // correctly. The stable sort keeps the index order between rows that compare equal.
  std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
    if (a.pinned != b.pinned) return a.pinned;
    if (a.updated && b.updated) return *a.updated > *b.updated;
    return a.updated_text > b.updated_text;
  });
  std::vector<TraySession> out;
  for (auto& r : rows) out.push_back(std::move(r.s));
  return out;
}

std::vector<TrayProject> load_tray_projects() {
  std::vector<TrayProject> out;
  for (const auto& p : load_store_array(app_home_dir() / "projects.json")) {
    // Only entries that are not objects are dropped; an object lacking a string id or name stays,
    // with that field empty.
    if (!p.is_object()) continue;
    TrayProject t;
    take(p, "id", t.id);
    take(p, "name", t.name);
    out.push_back(std::move(t));
  }
  return out;
}

}  // namespace morvet
