// The base URLs (scheme, host, port) of every chat platform the channels and replies talk to.
#pragma once
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace morvet {

// Names a JSON file of {"<platform>": "<base URL>"} that replaces built-in bases. Only https:// and
// wss:// bases are taken, and http:// and ws:// ones on 127.0.0.1 (local test servers).
inline constexpr const char* kImEndpointsFileEnv = "MORVET_IM_ENDPOINTS_FILE";

// The base of `platform` ("telegram", "discord", "slack", "wecom", "wecom_ws", "line", "weibo", "weibo_ws",
// "wps", "wps_ws", "feishu", "lark", "dingtalk", "qqbot", "qqbot_token", "weixin", and the app
// registration services "feishu_accounts", "lark_accounts"), without a trailing slash. An override
// that is unusable is ignored with a WARN line. Unknown names give an empty text.
std::string im_endpoint(std::string_view platform);

// Whether a base URL may replace a built-in one.
Status check_endpoint_override(std::string_view url);

// `base` without its trailing slashes.
std::string trim_trailing_slashes(std::string_view base);

}  // namespace morvet
