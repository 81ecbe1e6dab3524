// The remote IM bridge's state, its configuration file and the channel instances file.
#include "remote_im/state.hpp"

#include <fstream>
#include <sstream>

#include "core/file_io.hpp"
#include "core/json_strict.hpp"
#include "core/logging.hpp"
#include "core/paths.hpp"
#include "core/store.hpp"
#include "core/store_lock.hpp"

namespace morvet {

namespace {
constexpr const char* kTarget = "morvet_gui_lib::remote_im::bridge";

// Drops the read error, so the caller learns only that there is no text and has to supply its own
// reason when it sets the file aside.
std::optional<std::string> read_text(const std::filesystem::path& p) {
  auto text = read_whole_file(p, kSettingsFileCap);
  if (!text) return std::nullopt;
  return std::move(*text);
}
}  // namespace

std::atomic<uint32_t> BRIDGE_RESTART_ATTEMPT{0};
std::atomic<uint64_t> BRIDGE_NEXT_RETRY_AT{0};

// These key names must match kKeys in parse_bridge_config: a key renamed here alone would be
// ignored on the next load and its field would fall back to the default.
void to_json(Json& j, const BridgePersistedConfig& c) {
  j = Json{{"enabled", c.enabled}, {"lifecycle", c.lifecycle}, {"allowRemoteYolo", c.allow_remote_yolo}};
}

void to_json(Json& j, const ConnectedChannel& c) {
  j = Json{{"channel", c.channel}, {"instanceId", c.instanceId}, {"name", c.name}};
}

namespace {
BridgeState initial_bridge_state(BridgePersistedConfig config, bool config_stored) {
  BridgeState b;
  b.config = std::move(config);
  b.config_stored = config_stored;
  return b;
}
}  // namespace

RemoteImState::RemoteImState(BridgePersistedConfig config, bool config_stored)
    : bridge_(kBridgeLockRank, initial_bridge_state(std::move(config), config_stored)) {}

// The flag has its own mutex, apart from the bridge lock, so asking for it does not wait for a
// bridge step that is still under way.
bool RemoteImState::running() const {
  std::lock_guard<std::mutex> g(running_mu_);
  return running_;
}
void RemoteImState::set_running(bool running) {
  std::lock_guard<std::mutex> g(running_mu_);
  running_ = running;
}

Result<BridgePersistedConfig> parse_bridge_config(std::string_view text) {
  auto parsed = parse_json_strict(text);
  if (!parsed) return fail(parsed.error());
  const Json& j = *parsed;
  BridgePersistedConfig c;
  // `field` is the position in the order enabled 0, lifecycle 1, allowRemoteYolo 2, shared by the
  // object and array forms; a value of the wrong type refuses the whole text.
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
      // An absent key keeps its default, but one present as null is refused by the type check.
      if (j.contains(kKeys[f])) {
        if (auto st = take(j[kKeys[f]], f); !st) return fail(st.error());
      }
    }
  } else if (j.is_array()) {
    if (j.size() > 3) return fail("invalid length");
    // Values go by position and a short array leaves the rest at their defaults: [true,
    // "attached"] sets enabled and lifecycle, while allow_remote_yolo stays false.
    for (size_t f = 0; f < j.size(); ++f) {
      if (auto st = take(j[f], static_cast<int>(f)); !st) return fail(st.error());
    }
  } else {
    return fail("expected an object");
  }
  if (c.lifecycle.empty()) c.lifecycle = "attached";
  return c;
}

LoadedBridgeConfig load_bridge_persisted_config() {
  auto path = remote_im_dir() / "bridge-config.json";
  std::error_code ec;
  // With `ec` a failed check does not throw; it counts as no file, as does a directory of that
  // name, and the switch is then derived from the channels.
  if (std::filesystem::is_regular_file(path, ec)) {
    // A file the user can no longer read back is kept aside: the next persist must not destroy it,
    // and its presence still means the switch was chosen, so start-up never turns it on again.
    auto text = read_text(path);
    if (!text) {
      quarantine_store_file(path, "unreadable");
      return {BridgePersistedConfig{}, true};
    }
    auto c = parse_bridge_config(*text);
    if (!c) {
      quarantine_store_file(path, c.error());
      return {BridgePersistedConfig{}, true};
    }
    return {*c, true};
  }
  BridgePersistedConfig c;
  c.enabled = any_channel_ready();
  return {c, false};
}

void persist_bridge_config(BridgeState& locked) {
  // The empty lifecycle is filled in on a copy, so the live state keeps its own value.
  BridgePersistedConfig c = locked.config;
  if (c.lifecycle.empty()) c.lifecycle = "attached";
  (void)ensure_app_home();
  auto st = locked_atomic_write(remote_im_dir() / "bridge-config.json", Json(c).dump(2));
  if (!st) {
    log::warn(kTarget, "remote_im: persist bridge config failed: {}", st.error());
    return;
  }
  // Reached only after a successful write; a failed one leaves the flag as it was, true if an
  // earlier file was stored.
  locked.config_stored = true;
}

}  // namespace morvet
