// A WebSocket client: wss:// with certificate and host-name checks, ws:// for loopback peers. Boost.Beast
// stays inside the .cpp.
#pragma once
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.hpp"

namespace morvet::net {

using WsHeaders = std::vector<std::pair<std::string, std::string>>;

struct WsClientOptions {
  // PEM file of the certificates to trust instead of the system's store (tests use their own CA).
  std::string ca_file;
  // The longest message accepted from the peer.
  size_t max_message_bytes = 16u << 20;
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
  // pending for the next call). A Close frame or the end of the stream gives `Kind::Closed`.
  virtual Result<std::optional<WsMessage>> read(std::chrono::milliseconds wait) = 0;
  virtual Status send_text(std::string_view text) = 0;
  virtual Status send_binary(std::string_view bytes) = 0;
  // Sends a Close frame (no code, no reason) and waits briefly for the peer's; later sends fail.
  virtual void close() = 0;
};

// Where a ws:// or wss:// URL points.
struct WsEndpoint {
  bool tls = false;
  std::string host;
  std::string port;
  std::string target;  // path and query, "/" at least
};
Result<WsEndpoint> parse_ws_url(std::string_view url);

// Opens the connection (TCP, TLS for wss, the WebSocket handshake with the extra headers). Failure
// texts are the cause alone; callers add their own prefix.
Result<std::unique_ptr<WsConnection>> ws_connect(const WsEndpoint& endpoint, const WsHeaders& headers,
                                                 const WsClientOptions& options = {});

// A valid HTTP header value: no control character other than tab, no DEL.
Status check_header_value(std::string_view value);

}  // namespace morvet::net
