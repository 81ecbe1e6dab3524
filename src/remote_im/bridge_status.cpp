// Building the bridge status record.
#include "remote_im/bridge_status.hpp"

#include <algorithm>
#include <optional>

#include "remote_im/error_class.hpp"

namespace morvet {

Json build_bridge_status(RemoteImState& state, const BridgeState& b, uint64_t now_unix) {
  const bool running = state.running();
  const std::string status = b.status;
  Json channels = Json::array();
  size_t ready = 0;
  if (running) {
    for (const auto& c : b.connected_channels) channels.push_back(Json(c));
  } else if (b.config.enabled) {
    for (const auto& d : load_channels_file().instances) {
      if (!channel_instance_ready(d)) continue;
      channels.push_back(Json(ConnectedChannel{d.channel, d.id, d.name}));
      ++ready;
    }
  }
  const bool has_error = b.last_error.has_value();
  std::string st;
  if (running) st = "listening";
  else if (status == "starting") st = "starting";
  else if (has_error && status == "error") st = "error";
  else if (has_error) st = "degraded";
  else if (b.config.enabled && ready != 0) st = "degraded";
  else st = "stopped";

  const uint64_t retry_at = BRIDGE_NEXT_RETRY_AT.load();
  const uint64_t wait = retry_at > now_unix ? std::min<uint64_t>(retry_at - now_unix, UINT32_MAX) : 0;
  std::optional<BridgeErrorClass> cls;
  if (has_error) cls = classify_bridge_error(*b.last_error);

  std::string phase;
  if (cls == BridgeErrorClass::RateLimit) phase = "rate_limited";
  else if (running) phase = "listening";
  else if (status == "error") phase = "error";
  else if (status == "starting") phase = (has_error || wait != 0) ? "restarting" : "starting";
  else if (status == "listening") phase = "listening";
  else if (b.config.enabled) phase = wait != 0 ? "backing_off" : "degraded";
  else phase = has_error ? "error" : "stopped";

  Json out = Json::object();
  out["state"] = st;
  out["enabled"] = b.config.enabled;
  out["lifecycle"] = b.config.lifecycle.empty() ? std::string("attached") : b.config.lifecycle;
  out["allowRemoteYolo"] = b.config.allow_remote_yolo;
  out["connectedChannels"] = std::move(channels);
  out["lastError"] = json_or_null(b.last_error);
  out["mock"] = false;
  out["remoteBridgePath"] = std::string(kBridgeBackend) + "://in-process";
  out["backend"] = kBridgeBackend;
  out["restartAttempt"] = BRIDGE_RESTART_ATTEMPT.load();
  out["nextRetrySecs"] = wait != 0 ? Json(wait) : Json(nullptr);
  out["recoveryPhase"] = phase;
  out["errorKind"] = cls ? Json(std::string(bridge_error_label(*cls))) : Json(nullptr);
  out["rateLimited"] = phase == "rate_limited";
  return out;
}

}  // namespace morvet
