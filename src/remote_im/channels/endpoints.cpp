// The endpoint table: built-in platform bases, replaced by the entries of the override file.
#include "remote_im/channels/endpoints.hpp"

#include <cstdlib>

#include "core/file_io.hpp"
#include "core/json_strict.hpp"
#include "core/logging.hpp"
#include "core/text_util.hpp"

namespace morvet {

namespace {

constexpr const char* kEndpointsTarget = "morvet_gui_lib::remote_im::channels";

struct BuiltInEndpoint {
  std::string_view platform;
  std::string_view base;
};

constexpr BuiltInEndpoint kBuiltInEndpoints[] = {
    {"telegram", "https://api.telegram.org"},
    {"discord", "https://discord.com"},
    {"slack", "https://slack.com"},
    {"wecom", "https://qyapi.weixin.qq.com"},
    {"wecom_ws", "wss://openws.work.weixin.qq.com"},
    {"line", "https://api.line.me"},
    {"weibo", "https://api.weibo.com"},
    {"weibo_ws", "wss://api.weibo.com"},
    {"wps", "https://openapi.wps.cn"},
    {"wps_ws", "wss://ws.wps.cn"},
    {"feishu", "https://open.feishu.cn"},
    {"lark", "https://open.larksuite.com"},
    {"dingtalk", "https://api.dingtalk.com"},
    {"qqbot", "https://api.sgroup.qq.com"},
    {"qqbot_token", "https://bots.qq.com"},
    {"weixin", "https://ilinkai.weixin.qq.com"},
    {"feishu_accounts", "https://accounts.feishu.cn"},
    {"lark_accounts", "https://accounts.larksuite.com"},
};

}  // namespace

std::string trim_trailing_slashes(std::string_view base) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return std::string(base);
}

Status check_endpoint_override(std::string_view url) {
  const auto sep = url.find("://");
  if (sep == std::string_view::npos) return fail("not an absolute URL");
  const std::string scheme = ascii_lower(url.substr(0, sep));
  std::string_view rest = url.substr(sep + 3);
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.empty() || authority.find('@') != std::string_view::npos) return fail("no usable host");
  if (scheme == "https" || scheme == "wss") return {};
  if (scheme == "http" || scheme == "ws") {
    const std::string_view host = authority.substr(0, authority.find(':'));
    if (host == "127.0.0.1") return {};
    return fail("plain " + scheme + " is accepted on 127.0.0.1 only");
  }
  return fail("scheme " + scheme + " is not accepted");
}

std::string im_endpoint(std::string_view platform) {
  std::string base;
  for (const auto& e : kBuiltInEndpoints) {
    if (e.platform == platform) base = std::string(e.base);
  }
  if (base.empty()) return base;
  const char* file = std::getenv(kImEndpointsFileEnv);
  if (file == nullptr || *file == '\0') return base;
  auto text = read_whole_file(file, kSettingsFileCap);
  if (!text) {
    log::warn(kEndpointsTarget, "endpoint overrides unreadable: {}", text.error());
    return base;
  }
  auto parsed = parse_json_strict(*text);
  if (!parsed || !parsed->is_object()) {
    log::warn(kEndpointsTarget, "endpoint overrides are not a JSON object");
    return base;
  }
  auto it = parsed->find(std::string(platform));
  if (it == parsed->end() || !it->is_string()) return base;
  const std::string override_url = it->get<std::string>();
  if (auto st = check_endpoint_override(override_url); !st) {
    log::warn(kEndpointsTarget, "endpoint override for {} ignored: {}", platform, st.error());
    return base;
  }
  return trim_trailing_slashes(override_url);
}

}  // namespace morvet
