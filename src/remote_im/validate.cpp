// The option map of an instance, the offline checks of the kinds without a probe, and the dispatch.
#include "remote_im/validate.hpp"

#include <charconv>
#include <cstdint>

#include "core/text_util.hpp"
#include "remote_im/channel_store.hpp"
#include "remote_im/credential_probes.hpp"

namespace morvet {

namespace {

ConnectionTestResult vt_ok(std::string message) { return {true, std::move(message), false}; }
ConnectionTestResult vt_no(std::string message) { return {false, std::move(message), false}; }

bool vt_has_space(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (leading_space_len(s.substr(i)) > 0) return true;
    const size_t n = utf8_char_len(s, i);
    i += n == 0 ? 1 : n;
  }
  return false;
}

bool vt_alnum(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

bool vt_all_of(std::string_view s, std::string_view extra) {
  for (char c : s) {
    if (!vt_alnum(c) && extra.find(c) == std::string_view::npos) return false;
  }
  return true;
}

bool vt_starts_with_any(std::string_view s, std::initializer_list<std::string_view> prefixes) {
  for (auto p : prefixes) {
    if (starts_with(s, p)) return true;
  }
  return false;
}

// An absolute URL of one of `schemes` (lower-cased before the comparison) with a host that is not empty.
bool vt_absolute_url(std::string_view url, std::initializer_list<std::string_view> schemes) {
  const auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  const std::string scheme = ascii_lower(url.substr(0, colon));
  if (!(scheme[0] >= 'a' && scheme[0] <= 'z') || !vt_all_of(scheme, "+-.")) return false;
  bool known = false;
  for (auto s : schemes) known = known || scheme == s;
  if (!known) return false;
  std::string_view rest = url.substr(colon + 1);
  // Special schemes tolerate any number of slashes before the authority.
  size_t slashes = 0;
  while (slashes < rest.size() && (rest[slashes] == '/' || rest[slashes] == '\\')) ++slashes;
  rest.remove_prefix(slashes);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#\\"));
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  std::string_view port;
  if (starts_with(authority, "[")) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return false;
    host = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return false;
      port = after.substr(1);
    }
    if (host.size() <= 2) return false;
  } else if (const auto c = authority.rfind(':'); c != std::string_view::npos) {
    host = authority.substr(0, c);
    port = authority.substr(c + 1);
  }
  if (!port.empty()) {
    unsigned value = 0;
    auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (ec != std::errc() || p != port.data() + port.size() || value > 65535) return false;
  }
  if (host.empty()) return false;
  for (char c : host) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f || std::string_view("<>^|%").find(c) != std::string_view::npos) return false;
  }
  return true;
}

std::string vt_trimmed(const OptionMap& map, std::initializer_list<std::string_view> keys) {
  return std::string(trim_unicode(first_nonempty_option(map, keys)));
}

}  // namespace

OptionMap merge_option_values(const SecretFields& secrets, const Json& options) {
  OptionMap map(secrets.begin(), secrets.end());
  if (!options.is_object()) return map;
  // Keys in order, so that a key given twice in the object cannot make the result depend on its layout.
  std::map<std::string, const Json*> sorted;
  for (const auto& [key, value] : options.items()) sorted.emplace(key, &value);
  for (const auto& [key, value] : sorted) {
    if (map.contains(key)) continue;
    if (value->is_boolean()) {
      map[key] = value->get<bool>() ? "true" : "false";
    } else if (value->is_number_integer() && !value->is_number_unsigned()) {
      map[key] = std::to_string(value->get<int64_t>());
    } else if (value->is_number_unsigned()) {
      const auto u = value->get<uint64_t>();
      if (u <= static_cast<uint64_t>(INT64_MAX)) map[key] = std::to_string(u);
    } else if (value->is_string()) {
      const auto t = trim_unicode(value->get_ref<const std::string&>());
      if (!t.empty()) map[key] = std::string(t);
    }
  }
  return map;
}

namespace {

const ChannelInstanceDto* vt_find(const ChannelsFile& file, std::string_view id) {
  for (const auto& d : file.instances) {
    if (d.id == id) return &d;
  }
  return nullptr;
}

}  // namespace

OptionMap merge_instance_options(std::string_view instance_id) {
  const ChannelsFile file = load_channels_file();
  const ChannelInstanceDto* d = vt_find(file, instance_id);
  return merge_option_values(load_instance_secrets(instance_id), d ? d->options : Json::object());
}

ConnectionTestResult check_wecom_options(const OptionMap& map) {
  std::string mode = vt_trimmed(map, {"connect_mode"});
  if (mode.empty()) mode = vt_trimmed(map, {"mode"});
  const bool webhook = mode == "webhook";
  const std::vector<std::string_view> required =
      webhook ? std::vector<std::string_view>{"corp_id", "corp_secret", "agent_id", "callback_token"}
              : std::vector<std::string_view>{"bot_id", "bot_secret"};
  std::string missing;
  for (auto k : required) {
    if (!first_nonempty_option(map, {k}).empty()) continue;
    if (!missing.empty()) missing += ',';
    missing += k;
  }
  if (missing.empty()) return vt_ok(webhook ? "wecom_webhook_credentials_present" : "wecom_ws_credentials_present");
  return vt_no((webhook ? "missing_wecom_webhook:" : "missing_wecom_ws:") + missing);
}

ConnectionTestResult check_weixin_options(const OptionMap& map) {
  if (first_nonempty_option(map, {"token", "bot_token", "ilink_token"}).empty()) return vt_no("missing_weixin_token");
  const std::string base = first_nonempty_option(map, {"base_url"});
  if (!base.empty() && !vt_starts_with_any(base, {"https://", "http://"})) return vt_no("invalid_weixin_base_url");
  const std::string proxy = first_nonempty_option(map, {"proxy"});
  if (!proxy.empty() && !vt_starts_with_any(proxy, {"http://", "https://", "socks5://", "socks5h://"})) {
    return vt_no("invalid_weixin_proxy");
  }
  return vt_ok(proxy.empty() ? "weixin_ilink_credentials_present" : "weixin_ilink_credentials_present_proxy");
}

ConnectionTestResult check_line_options(const OptionMap& map) {
  const bool no_secret = first_nonempty_option(map, {"channel_secret"}).empty();
  const bool no_token = first_nonempty_option(map, {"channel_access_token", "access_token"}).empty();
  const std::string port = first_nonempty_option(map, {"port"});
  if (!port.empty()) {
    std::string_view digits = port;
    if (starts_with(digits, "+")) digits.remove_prefix(1);
    uint16_t value = 0;
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (digits.empty() || ec != std::errc() || p != digits.data() + digits.size() || value == 0) {
      return vt_no("invalid_line_port");
    }
  }
  const std::string path = first_nonempty_option(map, {"callback_path"});
  if (!path.empty() && (!starts_with(path, "/") || path.find("://") != std::string::npos || vt_has_space(path))) {
    return vt_no("invalid_line_callback_path");
  }
  if (no_secret && no_token) return vt_no("missing_line_credentials");
  if (no_secret) return vt_no("missing_line_fields:channel_secret");
  if (no_token) return vt_no("missing_line_fields:channel_access_token");
  return vt_ok(!port.empty() && port != "8081" ? "line_webhook_credentials_present_custom_port"
                                               : "line_webhook_credentials_present");
}

ConnectionTestResult check_qq_onebot_options(const OptionMap& map) {
  const std::string raw = first_nonempty_option(map, {"ws_url", "url"});
  if (raw.empty()) return vt_no("missing_qq_ws_url");
  const std::string url(trim_unicode(raw));
  const std::string lower = ascii_lower(url);
  size_t prefix = 0;
  if (starts_with(lower, "ws://")) prefix = 5;
  if (starts_with(lower, "wss://")) prefix = 6;
  if (url.size() < 5 || prefix == 0) return vt_no("invalid_qq_ws_url");
  const std::string_view rest = std::string_view(url).substr(prefix);
  if (trim_unicode(rest.substr(0, rest.find('/'))).empty()) return vt_no("invalid_qq_ws_url");
  return vt_ok(first_nonempty_option(map, {"token", "access_token"}).empty() ? "qq_forward_ws_url_present"
                                                                              : "qq_forward_ws_credentials_present");
}

ConnectionTestResult check_matrix_options(const OptionMap& map) {
  const std::string token = first_nonempty_option(map, {"access_token", "token"});
  const std::string homeserver = first_nonempty_option(map, {"homeserver"});
  if (homeserver.empty()) return vt_no(token.empty() ? "missing_matrix_credentials" : "missing_matrix_homeserver");
  if (!vt_absolute_url(trim_unicode(homeserver), {"http", "https"})) return vt_no("invalid_matrix_homeserver");
  if (token.empty()) return vt_no("missing_matrix_access_token");
  const std::string_view t = trim_unicode(token);
  const std::string lower_t = ascii_lower(t);
  if (t.size() < 16 || vt_has_space(t) || vt_starts_with_any(lower_t, {"http://", "https://"})) {
    return vt_no("invalid_matrix_access_token_format");
  }
  const std::string user = vt_trimmed(map, {"user_id"});
  if (!user.empty()) {
    bool good = starts_with(user, "@");
    if (good) {
      const std::string_view rest = std::string_view(user).substr(1);
      const auto colon = rest.find(':');
      good = colon != std::string_view::npos;
      if (good) {
        const auto local = rest.substr(0, colon);
        const auto server = rest.substr(colon + 1);
        good = !local.empty() && vt_all_of(local, "-./=_") && !server.empty() && vt_all_of(server, "-.");
      }
    }
    if (!good) return vt_no("invalid_matrix_user_id");
  }
  const std::string proxy = first_nonempty_option(map, {"proxy"});
  if (!proxy.empty()) {
    if (vt_starts_with_any(proxy, {"http://", "https://", "socks5://", "socks5h://"})) {
      return vt_ok("matrix_sync_credentials_present_proxy");
    }
    return vt_no("invalid_matrix_proxy");
  }
  return vt_ok("matrix_sync_credentials_present");
}

ConnectionTestResult check_weibo_options(const OptionMap& map) {
  const std::string app_id = first_nonempty_option(map, {"app_id", "app_key", "appId"});
  const std::string secret = first_nonempty_option(map, {"app_secret", "appSecret", "secret"});
  if (app_id.empty()) return vt_no(secret.empty() ? "missing_weibo_credentials" : "missing_weibo_fields:app_id");
  if (secret.empty()) return vt_no("missing_weibo_fields:app_secret");
  const std::string_view id = trim_unicode(app_id);
  if (id.size() < 3 || id.size() > 128 || !vt_alnum(id[0]) || !vt_all_of(id, "-._")) {
    return vt_no("invalid_weibo_app_id_format");
  }
  const std::string token_endpoint = vt_trimmed(map, {"token_endpoint"});
  if (!token_endpoint.empty() && !vt_absolute_url(token_endpoint, {"http", "https"})) {
    return vt_no("invalid_weibo_token_endpoint");
  }
  std::string ws = first_nonempty_option(map, {"ws_endpoint"});
  if (ws.empty()) ws = first_nonempty_option(map, {"ws_url"});
  const std::string_view ws_t = trim_unicode(ws);
  if (!ws_t.empty() && !vt_absolute_url(ws_t, {"ws", "wss", "http", "https"})) return vt_no("invalid_weibo_ws_endpoint");
  return vt_ok("weibo_ws_credentials_present");
}

Result<ConnectionTestResult> validate_instance(std::string_view channel, std::string_view instance_id,
                                               const ProbeNetwork& net) {
  const ChannelsFile file = load_channels_file();
  const ChannelInstanceDto* stored = vt_find(file, instance_id);
  const Json stored_options = stored ? stored->options : Json::object();
  const OptionMap map = merge_option_values(load_instance_secrets(instance_id), stored_options);
  if (map.empty()) {
    // Read again: the file may have changed since (a save that arrived meanwhile).
    const ChannelsFile again = load_channels_file();
    const ChannelInstanceDto* d = vt_find(again, instance_id);
    if (d == nullptr || !d->hasCredentials) return vt_no("missing_credentials");
  }
  if (channel == "telegram") return probe_telegram(map, net);
  if (channel == "slack") return probe_slack(map, net);
  if (channel == "discord") return probe_discord(map, net);
  if (channel == "feishu" || channel == "lark") return probe_feishu(map, stored_options, channel, net);
  if (channel == "qqbot") return probe_qqbot(map, net);
  if (channel == "dingtalk") {
    if (has_option_key(map, "client_id") && has_option_key(map, "client_secret")) {
      return vt_ok("credentials_present_stream");
    }
    return vt_no("missing_client_id_or_secret");
  }
  if (channel == "wecom") return check_wecom_options(map);
  if (channel == "weixin") return check_weixin_options(map);
  if (channel == "line") return check_line_options(map);
  if (channel == "qq") return check_qq_onebot_options(map);
  if (channel == "matrix") return check_matrix_options(map);
  if (channel == "weibo") return check_weibo_options(map);
  return map.empty() ? vt_no("missing_credentials") : vt_ok("credentials_stored");
}

}  // namespace morvet
