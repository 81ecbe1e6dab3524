// What the headless shell keeps: the window-state file, the key-value store and the launch-at-login entry.
#include <fmt/format.h>

#include <cmath>
#include <cstdlib>

#include "core/json_strict.hpp"
#include "core/paths.hpp"
#include "core/store.hpp"
#include "core/store_lock.hpp"
#include "platform/shell.hpp"

namespace morvet::platform {

namespace {
// Saves window geometry to a JSON file, holds key-value pairs in memory and manages the desktop
// entry that starts the program at login. Saving copies the tracked window records under `mu_`,
// then merges them into the file's content with the lock released. The login calls share one path
// function, so they agree on which file they test, write or remove.
constexpr const char* kWindowStateFile = ".window-state.json";
constexpr const char* kAutostartName = "morvet-gui.desktop";

// Quotes an argument for the Exec key of a desktop entry.
std::string desktop_exec_quote(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    // A backslash goes before these four characters: /opt/a $b becomes "/opt/a \$b", which the
    // quotes keep as one argument despite the space.
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}
}  // namespace

std::filesystem::path Shell::window_state_path() const { return config_dir_ / kWindowStateFile; }

Status Shell::save_window_state(const WindowStateFlags& flags) {
  std::vector<WindowRecord> tracked;
  {
    std::lock_guard<std::mutex> g(mu_);
    for (const auto& label : tracked_) {
      // A tracked label without a window is skipped, so an entry it already has in the file
      // survives the merge.
      if (const WindowRecord* w = find_locked(label)) tracked.push_back(*w);
    }
    ops_.push_back("window_state.save");
  }
  // With nothing to save the file is not touched, though the call is still logged.
  if (tracked.empty()) return {};
  std::error_code ec;
  std::filesystem::create_directories(config_dir_, ec);
  return update_store_file(
      window_state_path(), [&](const std::optional<std::string>& current) -> Result<std::optional<std::string>> {
        Json doc = Json::object();
        if (current) {
          // Content that does not parse to an object is replaced by a fresh object rather than
          // failing the save.
          if (Json parsed = parse_json_or_discarded(*current); parsed.is_object()) doc = std::move(parsed);
        }
        for (const auto& w : tracked) {
          // Starting from the stored entry keeps the fields whose flags are off.
          Json entry = doc.contains(w.label) && doc[w.label].is_object() ? doc[w.label] : Json::object();
          // Logical units become physical pixels, halves rounding away from zero: 333 at scale 1.5
          // is 499.5, stored as 500.
          auto phys = [&](double v) { return static_cast<int64_t>(std::llround(v * w.scale)); };
          if (flags.size) {
            entry["width"] = phys(w.width);
            entry["height"] = phys(w.height);
          }
          if (flags.position) {
            entry["x"] = phys(w.x);
            entry["y"] = phys(w.y);
            // While maximized, the position from before maximizing is written; otherwise both
            // pairs are equal.
            entry["prev_x"] = phys(w.maximized ? w.prev_x : w.x);
            entry["prev_y"] = phys(w.maximized ? w.prev_y : w.y);
          }
          if (flags.maximized) entry["maximized"] = w.maximized;
          if (flags.fullscreen) entry["fullscreen"] = w.fullscreen;
          doc[w.label] = entry;
        }
        return std::optional<std::string>(doc.dump(2));
      });
}

void Shell::kv_set(const std::string& key, Json value) {
  std::lock_guard<std::mutex> g(mu_);
  kv_[key] = std::move(value);
}
std::optional<Json> Shell::kv_get(const std::string& key) const {
  std::lock_guard<std::mutex> g(mu_);
  auto it = kv_.find(key);
  if (it == kv_.end()) return std::nullopt;
  return it->second;
}
bool Shell::kv_delete(const std::string& key) {
  std::lock_guard<std::mutex> g(mu_);
  return kv_.erase(key) > 0;
}

std::filesystem::path Shell::autostart_entry_path() const {
  std::filesystem::path base;
  // An unset, empty or relative value falls back to `.config` in the home directory.
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x != nullptr && x[0] == '/') {
    base = x;
  } else {
    base = user_home_dir() / ".config";
  }
  return base / "autostart" / kAutostartName;
}

Result<bool> Shell::autostart_is_enabled() const {
  std::error_code ec;
  bool exists = std::filesystem::is_regular_file(autostart_entry_path(), ec);
  // A missing entry means disabled, not an error.
  if (ec && ec != std::errc::no_such_file_or_directory) return fail(ec.message());
  return exists;
}

Status Shell::autostart_enable() {
  auto exe = running_executable_path();
  if (!exe) return fail(fmt::format("cannot find the program: {}", exe.error()));
  auto path = autostart_entry_path();
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return fail(ec.message());
  std::string text = fmt::format(
      "[Desktop Entry]\nType=Application\nName=Morvet GUI\nExec={}\nTerminal=false\nX-GNOME-Autostart-enabled=true\n",
      desktop_exec_quote(exe->string()));
  StoreWriteOptions opts;
  opts.mode = 0644;
  auto st = locked_atomic_write(path, text, opts);
  if (st) record("autostart.enable");
  return st;
}

Status Shell::autostart_disable() {
  std::error_code ec;
  // Removing an entry that is absent sets no error, so disabling twice succeeds.
  std::filesystem::remove(autostart_entry_path(), ec);
  if (ec) return fail(ec.message());
  record("autostart.disable");
  return {};
}
}  // namespace morvet::platform
