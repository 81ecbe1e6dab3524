// The chat platforms the bridge supports and the transport each is reached by.
#pragma once
#include <array>
#include <string_view>

namespace morvet {

inline constexpr std::array<std::string_view, 15> kSupportedChannelKinds{
    "feishu", "lark", "dingtalk", "wecom", "weixin", "wps-xiezuo", "weibo", "qq", "qqbot",
    "telegram", "slack", "discord", "matrix", "line", "wps-agentspace"};

// "telegram-getupdates", "slack-socket-mode", ...; "generic-health" for a kind outside the list.
std::string_view channel_transport_label(std::string_view kind);

}  // namespace morvet
