// The remote IM bridge's state, its configuration file and the channel instances file.
#include "remote_im/state.hpp"

#include <fstream>
#include <set>
#include <sstream>

#include "core/file_io.hpp"
#include "core/logging.hpp"
#include "core/paths.hpp"
#include "core/runtime.hpp"
#include "core/store_lock.hpp"
#include "core/json_strict.hpp"

namespace morvet {

namespace {
constexpr const char* kTarget = "morvet_gui_lib::remote_im";
constexpr std::chrono::seconds kWatchdogInterval{20};

std::optional<std::string> read_text(const std::filesystem::path& p) {
  auto text = read_whole_file(p);
  if (!text) return std::nullopt;
  return std::move(*text);
}

// Parses JSON and refuses an object with a repeated key at any depth.
Result<Json> parse_strict(std::string_view text) {
  std::vector<std::set<std::string>> keys;
  bool dup = false;
  if (auto depth = check_json_depth(text); !depth) return fail(depth.error());
  Json j;
  try {
    j = Json::parse(text, [&](int, Json::parse_event_t ev, Json& parsed) {
      if (ev == Json::parse_event_t::object_start) keys.emplace_back();
      if (ev == Json::parse_event_t::object_end && !keys.empty()) keys.pop_back();
      if (ev == Json::parse_event_t::key && !keys.empty() && !keys.back().insert(parsed.get<std::string>()).second) {
        dup = true;
      }
      return true;
    });
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  if (dup) return fail("duplicate field");
  return j;
}
}  // namespace

void to_json(Json& j, const BridgePersistedConfig& c) {
  j = Json{{"enabled", c.enabled}, {"lifecycle", c.lifecycle}, {"allowRemoteYolo", c.allow_remote_yolo}};
}

RemoteImState::RemoteImState(BridgePersistedConfig config) { bridge.config = std::move(config); }

bool RemoteImState::running() const {
  std::lock_guard<std::mutex> g(running_mu_);
  return running_;
}
void RemoteImState::set_running(bool running) {
  std::lock_guard<std::mutex> g(running_mu_);
  running_ = running;
}

std::filesystem::path remote_im_dir() {
  auto dir = app_home_dir() / "remote";
  std::error_code ec;
  std::filesystem::create_directories(dir / "logs", ec);
  return dir;
}

ChannelsFile load_channels_file() {
  ChannelsFile f;
  auto text = read_text(remote_im_dir() / "channels.json");
  if (!text) return f;
  try {
    Json j = parse_json_or_discarded(*text);
    if (j.is_object() && j.contains("instances") && j["instances"].is_array()) {
      for (auto& i : j["instances"]) f.instances.push_back(i);
    }
  } catch (const std::exception&) {
  }
  return f;
}

bool any_channel_ready() {
  for (const auto& i : load_channels_file().instances) {
    if (!i.is_object()) continue;
    auto flag = [&](const char* k) { return i.contains(k) && i[k].is_boolean() && i[k].get<bool>(); };
    if (flag("enabled") && flag("hasCredentials")) return true;
  }
  return false;
}

Result<BridgePersistedConfig> parse_bridge_config(std::string_view text) {
  auto parsed = parse_strict(text);
  if (!parsed) return fail(parsed.error());
  const Json& j = *parsed;
  BridgePersistedConfig c;
  auto take = [&](const Json& v, int field) -> Status {
    if (field == 1) {
      if (!v.is_string()) return fail("lifecycle: expected a string");
      c.lifecycle = v.get<std::string>();
    } else {
      if (!v.is_boolean()) return fail("expected a boolean");
      (field == 0 ? c.enabled : c.allow_remote_yolo) = v.get<bool>();
    }
    return {};
  };
  if (j.is_object()) {
    static const char* kKeys[] = {"enabled", "lifecycle", "allowRemoteYolo"};
    for (int f = 0; f < 3; ++f) {
      if (j.contains(kKeys[f])) {
        if (auto st = take(j[kKeys[f]], f); !st) return fail(st.error());
      }
    }
  } else if (j.is_array()) {
    if (j.size() > 3) return fail("invalid length");
    for (size_t f = 0; f < j.size(); ++f) {
      if (auto st = take(j[f], static_cast<int>(f)); !st) return fail(st.error());
    }
  } else {
    return fail("expected an object");
  }
  if (c.lifecycle.empty()) c.lifecycle = "attached";
  return c;
}

BridgePersistedConfig load_bridge_persisted_config() {
  auto path = remote_im_dir() / "bridge-config.json";
  std::error_code ec;
  if (std::filesystem::is_regular_file(path, ec)) {
    auto text = read_text(path);
    if (!text) return {};
    auto c = parse_bridge_config(*text);
    return c ? *c : BridgePersistedConfig{};
  }
  BridgePersistedConfig c;
  c.enabled = any_channel_ready();
  return c;
}

void persist_bridge_config(const BridgeState& locked) {
  BridgePersistedConfig c = locked.config;
  if (c.lifecycle.empty()) c.lifecycle = "attached";
  auto st = locked_atomic_write(remote_im_dir() / "bridge-config.json", Json(c).dump(2));
  if (!st) log::warn(kTarget, "remote_im: persist bridge config failed: {}", st.error());
}

Status start_im_bridge(RemoteImState& state, BridgeState& locked) {
  (void)state;
  locked.status = "stopped";
  locked.last_error = "remote IM bridge engine is not part of this build";
  return fail(*locked.last_error);
}

void remote_im_bridge_watchdog(const std::shared_ptr<RemoteImState>& state) {
  std::weak_ptr<RemoteImState> weak = state;
  runtime::run_after(kWatchdogInterval, [weak] {
    auto s = weak.lock();
    if (!s) return;
    {
      std::lock_guard<std::mutex> g(s->bridge_mu);
      // Only a bridge that was running and is now down without being stopped is restarted.
      if (!s->running() && s->bridge.status == "running") {
        s->bridge.restart_count++;
        auto st = start_im_bridge(*s, s->bridge);
        if (!st) log::warn(kTarget, "remote_im: bridge restart failed: {}", st.error());
      }
    }
    remote_im_bridge_watchdog(s);
  });
}

}  // namespace morvet
