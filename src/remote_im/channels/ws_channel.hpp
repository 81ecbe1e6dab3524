// What the WebSocket chat connectors share: their pacing, token addresses, opening a socket, the
// reconnect loop on the shutdown signal, and reading members of platform JSON.
#pragma once
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/json_members.hpp"
#include "core/result.hpp"
#include "net/reconnect.hpp"
#include "net/ws_client.hpp"
#include "net/ws_loop.hpp"
#include "remote_im/inbound.hpp"

namespace morvet {

struct WsChannelTimings {
  net::ReconnectPolicy reconnect;
  // How often a connected socket looks at the shutdown signal while no frame comes.
  std::chrono::milliseconds stop_poll{100};
};

// `url` with "key=value" appended (both percent-encoded), after "&" when the address already has a
// query, else after "?".
std::string url_with_query(std::string_view url, std::string_view key, std::string_view value);

// `address` with "access_token=" and the percent-encoded token appended, after "&" when the address
// already has a query, else after "?".
std::string with_access_token(std::string_view address, std::string_view token);

// Opens a WebSocket within the connect limits of net; the shutdown signal gives the attempt up at
// once. A failure is `prefix` and the cause, with every secret masked.
Result<std::unique_ptr<net::WsConnection>> open_channel_socket(const std::string& address, const net::WsHeaders& headers,
                                                               std::string_view prefix,
                                                               const std::vector<std::string>& secrets,
                                                               const ShutdownSignal& shutdown);

// The reconnect loop on the shutdown signal: `attempt` runs one connection; `on_error` sees each
// failure (a normal end is silent).
Status run_channel_reconnect(ShutdownSignal& shutdown, const WsChannelTimings& timings,
                             const std::function<Status()>& attempt,
                             const std::function<void(const std::string&)>& on_error);

// What one connection does with its frames: `on_text` answers true to go on, false to end the
// connection normally (after our Close), or a failure that ends it. Other frames are ignored. The
// heartbeat pair is passed on to the receive loop as it is.
struct ChannelSocketHandlers {
  std::function<Result<bool>(net::WsConnection&, const std::string& text)> on_text;
  std::function<std::chrono::milliseconds()> heartbeat_interval;
  std::function<Status(net::WsConnection&)> on_heartbeat;
};

// The receive loop of one connection, closed when the shutdown signal turns true.
Status run_channel_socket(net::WsConnection& socket, ShutdownSignal& shutdown, const WsChannelTimings& timings,
                          const ChannelSocketHandlers& handlers);

// A frame's JSON; text that does not parse counts as an empty object.
Json frame_json(std::string_view text);

// The member `key` of `object` when it is a string, else empty.
std::string member_string(const Json& object, const char* key);
// The member `key` as compact JSON text (digits of a number, a string with its quotes); empty when
// missing.
std::string member_json_text(const Json& object, const char* key);

}  // namespace morvet
