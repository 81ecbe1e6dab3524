// A WebSocket client: wss:// with certificate and host-name checks, ws:// for loopback peers. Boost.Beast
// stays inside the .cpp.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.hpp"

namespace morvet::net {

using WsHeaders = std::vector<std::pair<std::string, std::string>>;

// How long each stage of a connection may take. A peer that stops answering never holds a thread or a
// socket longer than these.
struct WsClientLimits {
  // TCP connect.
  std::chrono::milliseconds connect{10000};
  // The TLS and WebSocket handshakes together.
  std::chrono::milliseconds handshake{10000};
  // From a Close frame (ours or the peer's) to the end of the TCP connection.
  std::chrono::milliseconds close{2000};
  // Nothing at all from the peer this long while reading cuts the connection; after half of it a Ping
  // goes out, which any live peer answers.
  std::chrono::milliseconds idle{60000};
};

// The limits every connection gets unless its options name others.
WsClientLimits ws_client_limits();
// Replaces them for the whole process (tests, which never wait real minutes); gives the previous ones.
WsClientLimits replace_ws_client_limits(const WsClientLimits& limits);

struct WsClientOptions {
  // PEM file of the certificates to trust instead of the system's store (tests use their own CA).
  std::string ca_file;
  // The longest message accepted from the peer.
  size_t max_message_bytes = 16u << 20;
  // Empty: ws_client_limits().
  std::optional<WsClientLimits> limits;
  // Looked at while connecting; true gives the attempt up at once (its owner is stopping).
  std::function<bool()> abandoned;
};

struct WsMessage {
  enum class Kind { Text, Binary, Closed };
  Kind kind = Kind::Text;
  std::string data;
};

// One open connection. One thread may read while another sends: the operations run one at a time on
// the connection's own I/O thread.
class WsConnection {
 public:
  virtual ~WsConnection() = default;
  // Waits at most `wait` for the next data message; nothing when none came in time (the read stays
  // pending for the next call). A Close frame or the end of the stream gives `Kind::Closed`, also when
  // the echo of the peer's Close cannot be sent; a peer silent past the idle limit gives a failure.
  virtual Result<std::optional<WsMessage>> read(std::chrono::milliseconds wait) = 0;
  virtual Status send_text(std::string_view text) = 0;
  virtual Status send_binary(std::string_view bytes) = 0;
  // Sends a Close frame (without a code unless one is given) and waits at most the close limit for the
  // peer's; later sends fail.
  virtual void close(std::optional<uint16_t> code = std::nullopt) = 0;
};

// Where a ws:// or wss:// URL points.
struct WsEndpoint {
  bool tls = false;
  std::string host;
  std::string port;
  std::string target;  // path and query, "/" at least
};
Result<WsEndpoint> parse_ws_url(std::string_view url);

// Opens the connection (TCP, TLS for wss, the WebSocket handshake with the extra headers) within the
// connect and handshake limits. Failure texts are the cause alone; callers add their own prefix.
Result<std::unique_ptr<WsConnection>> ws_connect(const WsEndpoint& endpoint, const WsHeaders& headers,
                                                 const WsClientOptions& options = {});

// A valid HTTP header value: no control character other than tab, no DEL.
Status check_header_value(std::string_view value);

}  // namespace morvet::net
