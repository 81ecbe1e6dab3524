// The helpers shared by the WebSocket chat connectors.
#include "remote_im/channels/ws_channel.hpp"

#include "core/json_strict.hpp"
#include "remote_im/channels/http_calls.hpp"

namespace morvet {

std::string url_with_query(std::string_view url, std::string_view key, std::string_view value) {
  std::string out(url);
  out += out.find('?') == std::string::npos ? '?' : '&';
  out += url_part(key);
  out += '=';
  out += url_part(value);
  return out;
}

std::string with_access_token(std::string_view address, std::string_view token) {
  return url_with_query(address, "access_token", token);
}

Result<std::unique_ptr<net::WsConnection>> open_channel_socket(const std::string& address, const net::WsHeaders& headers,
                                                               std::string_view prefix,
                                                               const std::vector<std::string>& secrets,
                                                               const ShutdownSignal& shutdown) {
  auto endpoint = net::parse_ws_url(address);
  if (!endpoint) return fail(scrub_secrets(std::string(prefix) + endpoint.error(), secrets));
  net::WsClientOptions options;
  options.abandoned = [&shutdown] { return shutdown.triggered(); };
  auto socket = net::ws_connect(*endpoint, headers, options);
  if (!socket) return fail(scrub_secrets(std::string(prefix) + socket.error(), secrets));
  return std::move(*socket);
}

Status run_channel_reconnect(ShutdownSignal& shutdown, const WsChannelTimings& timings,
                             const std::function<Status()>& attempt,
                             const std::function<void(const std::string&)>& on_error) {
  net::ReconnectHooks hooks;
  hooks.stopped = [&] { return shutdown.triggered(); };
  hooks.wait = [&](std::chrono::milliseconds delay) { return shutdown.wait_for(delay); };
  hooks.attempt = attempt;
  hooks.on_error = on_error;
  return net::run_reconnect_loop(hooks, timings.reconnect);
}

Status run_channel_socket(net::WsConnection& socket, ShutdownSignal& shutdown, const WsChannelTimings& timings,
                          const ChannelSocketHandlers& handlers) {
  bool ended_by_peer_request = false;
  net::WsLoopHooks hooks;
  hooks.stopped = [&] { return shutdown.triggered(); };
  hooks.stop_poll = timings.stop_poll;
  hooks.heartbeat_interval = handlers.heartbeat_interval;
  hooks.on_heartbeat = handlers.on_heartbeat;
  hooks.on_message = [&](net::WsConnection& c, const net::WsMessage& m) -> Status {
    if (m.kind != net::WsMessage::Kind::Text || !handlers.on_text) return {};
    auto go_on = handlers.on_text(c, m.data);
    if (!go_on) return fail(go_on.error());
    if (*go_on) return {};
    // The loop ends only on a failing hook; this one is told apart below.
    ended_by_peer_request = true;
    return fail("connection ended on request");
  };
  Status outcome = net::run_ws_loop(socket, hooks);
  if (ended_by_peer_request) return {};
  return outcome;
}

Json frame_json(std::string_view text) {
  auto parsed = parse_json(text);
  if (!parsed) return Json::object();
  return std::move(*parsed);
}

std::string member_string(const Json& object, const char* key) {
  const Json* v = json_member(object, key);
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

std::string member_json_text(const Json& object, const char* key) {
  const Json* v = json_member(object, key);
  return v == nullptr ? std::string() : compact_json(*v);
}

}  // namespace morvet
