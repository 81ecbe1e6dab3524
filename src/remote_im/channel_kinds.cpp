// The transport label of each supported chat platform.
#include "remote_im/channel_kinds.hpp"

#include <utility>

namespace morvet {

std::string_view channel_transport_label(std::string_view kind) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 15> kLabels{{
      {"feishu", "feishu-ws-long-connection"},
      {"lark", "feishu-ws-long-connection"},
      {"dingtalk", "dingtalk-stream-gateway"},
      {"wecom", "wecom-ws-or-webhook"},
      {"weixin", "weixin-ilink-longpoll"},
      {"wps-xiezuo", "wps-xiezuo-ws"},
      {"weibo", "weibo-ws"},
      {"qq", "qq-onebot-ws"},
      {"qqbot", "qqbot-official-gateway"},
      {"telegram", "telegram-getupdates"},
      {"slack", "slack-socket-mode"},
      {"discord", "discord-gateway"},
      {"matrix", "matrix-sync"},
      {"line", "line-webhook"},
      {"wps-agentspace", "wps-agentspace-ws-or-poll"},
  }};
  for (const auto& [k, label] : kLabels) {
    if (k == kind) return label;
  }
  return "generic-health";
}

}  // namespace morvet
