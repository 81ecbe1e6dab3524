// The editors list: its cache file, the process-wide stored result, the background scan and the command.
#include "files/editors_list.hpp"

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>

#include "core/file_io.hpp"
#include "core/json_strict.hpp"
#include "core/logging.hpp"
#include "core/named_thread.hpp"
#include "core/paths.hpp"
#include "platform/event_emitter.hpp"

namespace morvet {

namespace {

// Keeps one editors list per process and decides when it needs rebuilding. The list starts from a
// cache file, is answered at once after a quick detection without icons, and is replaced by a
// slower background scan that adds them. The cache's mutex guards the stored list, while an atomic
// flag lets one background scan be claimed at a time. Detection for a scan or a list request runs
// outside the lock, so other callers are not held up by it.
constexpr const char* kEditorsTarget = "morvet_gui_lib::editors";

using WallClock = std::chrono::system_clock;

// `mu` guards the other three fields. A result without `refreshed_at` came from the file or from a
// quick detection and counts as stale, since only a finished scan sets the time.
struct EditorsCache {
  std::mutex mu;
  bool loaded = false;
  std::optional<EditorsListResult> result;
  std::optional<WallClock::time_point> refreshed_at;
};

EditorsCache& editors_cache() {
  static EditorsCache c;
  return c;
}

std::atomic<bool> g_editors_scan_running{false};
std::atomic<uint64_t> g_editors_scans_started{0};

// Called with the cache's lock held: the first use of the process reads the cache file.
void load_editors_cache_locked(EditorsCache& c) {
  if (c.loaded) return;
  // Set before reading, so a missing or invalid file is not read again on each call.
  c.loaded = true;
  auto text = read_whole_file(editors_list_cache_path(), kSettingsFileCap);
  if (text) c.result = parse_editors_list(*text);
}

uint64_t editors_now_ms() {
  const auto d = WallClock::now().time_since_epoch();
  // A clock set before 1970 gives 0 instead of wrapping to a huge unsigned number.
  if (d.count() < 0) return 0;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

bool editors_list_fresh(const EditorsCache& c) {
  if (!c.result || !c.refreshed_at) return false;
  const auto age = WallClock::now() - *c.refreshed_at;
  // A negative age means the clock was set back; the list then counts as stale rather than staying
  // fresh until the clock catches up.
  if (age.count() < 0) return false;
  // The age is cut to whole seconds: 299.9 s counts as 299 and is fresh, 300 s is not.
  return std::chrono::duration_cast<std::chrono::seconds>(age).count() < kEditorsRescanSeconds;
}

// Absent and null both give nothing and leave `ok` alone; only a wrong type clears it, which lets
// the caller tell a missing value from a bad one.
std::optional<std::string> editors_opt_text(const Json& j, const char* key, bool& ok) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) {
    ok = false;
    return std::nullopt;
  }
  return it->get<std::string>();
}

}  // namespace

void to_json(Json& j, const EditorsListResult& r) {
  j = Json::object();
  j["editors"] = r.editors;
  if (r.finderIcon) j["finderIcon"] = *r.finderIcon;
  if (r.systemIcon) j["systemIcon"] = *r.systemIcon;
  if (r.scannedAt) j["scannedAt"] = *r.scannedAt;
}

std::optional<EditorsListResult> parse_editors_list(std::string_view text) {
  auto parsed = parse_json(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const Json& j = *parsed;
  auto editors = j.find("editors");
  if (editors == j.end() || !editors->is_array()) return std::nullopt;
  EditorsListResult r;
  for (const auto& e : *editors) {
    auto d = detected_editor_from_json(e);
    if (!d) return std::nullopt;
    r.editors.push_back(std::move(*d));
  }
  bool ok = true;
  r.finderIcon = editors_opt_text(j, "finderIcon", ok);
  r.systemIcon = editors_opt_text(j, "systemIcon", ok);
  if (auto s = j.find("scannedAt"); s != j.end() && !s->is_null()) {
    // Negative and fractional numbers are rejected here, and with them the whole list.
    if (!s->is_number_unsigned()) return std::nullopt;
    r.scannedAt = s->get<uint64_t>();
  }
  if (!ok) return std::nullopt;
  return r;
}

std::filesystem::path editors_list_cache_path() {
  (void)ensure_app_home();
  return app_home_dir() / "cache" / "editors-list.json";
}

void spawn_editors_scan(std::shared_ptr<platform::EventEmitter> events) {
  bool expected = false;
  // Claims the scan atomically, so of several simultaneous callers only one goes on. Every path
  // below that starts no thread must clear the flag, or no later scan could be claimed.
  if (!g_editors_scan_running.compare_exchange_strong(expected, true)) return;
  {
    auto& c = editors_cache();
    std::lock_guard<std::mutex> g(c.mu);
    load_editors_cache_locked(c);
    if (editors_list_fresh(c)) {
      g_editors_scan_running = false;
      return;
    }
  }
  g_editors_scans_started.fetch_add(1);
  auto st = spawn_named_thread("editors-scan", [events = std::move(events)] { scan_editors(events); });
  if (!st) g_editors_scan_running = false;
}

void scan_editors(const std::shared_ptr<platform::EventEmitter>& events) {
  EditorsListResult r;
  // Runs before the lock is taken, because the icon conversions can be slow.
  r.editors = detect_all_editors(true);
  r.finderIcon = editor_icon_data_url("finder");
  r.systemIcon = editor_icon_data_url("system");
  r.scannedAt = editors_now_ms();
  {
    auto& c = editors_cache();
    std::lock_guard<std::mutex> g(c.mu);
    // Marks the file as dealt with, so a later first use does not overwrite this newer result with
    // the file's.
    c.loaded = true;
    c.result = r;
    c.refreshed_at = WallClock::now();
  }
  const Json j = r;
  (void)write_whole_file(editors_list_cache_path(), j.dump(2));
  // Cleared after the result and its time are stored, so the next claim sees a fresh list, and
  // before the event, so a listener does not find this scan still marked as running.
  g_editors_scan_running = false;
  if (events) events->emit(kEditorsUpdatedEvent, j);
  log_emit(LogLevel::Debug, kEditorsTarget, "editors background scan complete", {{"n", std::to_string(r.editors.size())}});
}

EditorsListResult editors_list() {
  auto& c = editors_cache();
  std::optional<EditorsListResult> stored;
  {
    // The stored list is copied out and the lock released before detection starts.
    std::lock_guard<std::mutex> g(c.mu);
    load_editors_cache_locked(c);
    stored = c.result;
  }
  EditorsListResult answer;
  answer.editors = detect_all_editors(false);
  answer.scannedAt = editors_now_ms();
  if (stored) {
    std::map<std::string, DetectedEditor> table;
    for (auto& e : stored->editors) table[e.id] = e;
    // Fresh detection updates the command but keeps the stored icon. Stored code (with icon) and
    // zed plus fresh code and kitty give code with its icon and new command, zed as stored, and
    // kitty without an icon.
    for (auto& fresh : answer.editors) {
      auto it = table.find(fresh.id);
      if (it == table.end()) {
        table.emplace(fresh.id, fresh);
      } else {
        it->second.command = fresh.command;
        it->second.available = true;
      }
    }
    std::vector<DetectedEditor> merged;
    // Restores catalogue order, which the map, sorted by id, has lost.
    for (const auto& entry : editor_catalogue()) {
      auto it = table.find(std::string(entry.id));
      if (it == table.end()) continue;
      merged.push_back(std::move(it->second));
      table.erase(it);
    }
    // Stored ids that the catalogue does not know follow at the end, in id order.
    for (auto& [id, e] : table) merged.push_back(std::move(e));
    answer.editors = std::move(merged);
    answer.finderIcon = stored->finderIcon;
    answer.systemIcon = stored->systemIcon;
  }
  {
    std::lock_guard<std::mutex> g(c.mu);
    // Checked again because a scan may have stored its result since the first lock; that one has
    // icons and must not be replaced.
    if (!c.result) c.result = answer;
  }
  // Must come after the lock is released, since this call takes the same non-recursive mutex.
  spawn_editors_scan(nullptr);
  return answer;
}

std::vector<DetectedEditor> editors_for_launch() {
  auto& c = editors_cache();
  std::lock_guard<std::mutex> g(c.mu);
  load_editors_cache_locked(c);
  if (c.result) return c.result->editors;
  return detect_all_editors(false);
}

void reset_editors_cache() {
  auto& c = editors_cache();
  std::lock_guard<std::mutex> g(c.mu);
  c.loaded = false;
  c.result.reset();
  c.refreshed_at.reset();
}

bool editors_scan_in_progress() { return g_editors_scan_running.load(); }

uint64_t editors_scans_started() { return g_editors_scans_started.load(); }

}  // namespace morvet
