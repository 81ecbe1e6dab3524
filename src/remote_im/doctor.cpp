// Building the remote IM doctor report from channels.json and the watchdog's counters.
#include "remote_im/doctor.hpp"

#include <algorithm>
#include <chrono>
#include <string>

#include "remote_im/channel_kinds.hpp"
#include "remote_im/state.hpp"

namespace morvet {

SortedJson remote_im_doctor_report(uint64_t now_unix) {
  const auto instances = load_channels_file().instances;
  const auto ready = std::count_if(instances.begin(), instances.end(), channel_instance_ready);
  SortedJson supported = SortedJson::array();
  SortedJson protocols = SortedJson::object();
  for (std::string_view kind : kSupportedChannelKinds) {
    std::string label(channel_transport_label(kind));
    supported.push_back(std::string(kind));
    protocols[std::string(kind)] = SortedJson{{"protocol", label}, {"real", label != "generic-health"}};
  }
  const uint64_t retry_at = BRIDGE_NEXT_RETRY_AT.load();
  const uint64_t wait = retry_at > now_unix ? std::min<uint64_t>(retry_at - now_unix, UINT32_MAX) : 0;
  return SortedJson{
      {"backend", "native"},
      {"inProcess", true},
      {"externalAgentConnect", false},
      {"nodeRemoteBridge", false},
      {"instances", instances.size()},
      {"enabledWithCreds", ready},
      {"channelsSupported", std::move(supported)},
      {"channelProtocols", std::move(protocols)},
      {"scanSupported", SortedJson::array({"feishu", "lark", "weixin"})},
      {"resilience",
       SortedJson{{"restartAttempt", BRIDGE_RESTART_ATTEMPT.load()},
                  {"nextRetrySecs", wait},
                  {"backoffCapSecs", kBridgeBackoffCapSecs},
                  {"ratePerChat", kRatePerChat},
                  {"rateGlobal", kRateGlobal},
                  {"rateWindowSecs", kRateWindowSecs}}},
  };
}

SortedJson remote_im_doctor_report() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  return remote_im_doctor_report(secs > 0 ? static_cast<uint64_t>(secs) : 0);
}

}  // namespace morvet
