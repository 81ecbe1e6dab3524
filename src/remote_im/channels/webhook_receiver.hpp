// The local receiver of platform webhook calls: one request per connection, read whole within a size
// cap and time limits, answered with the bytes its handler gives and `Connection: close`; plus the
// receivers' settings.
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
#include "remote_im/connector.hpp"

namespace morvet {

struct WebhookRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // names as sent
  std::string body;

  // The first header of that name, compared without regard to letter case (value trimmed).
  std::optional<std::string> header(std::string_view name) const;
  // Whether the target, a header line or the body contains `needle`.
  bool contains(std::string_view needle) const;
};

struct WebhookReceiverOptions {
  std::string address = "127.0.0.1";
  uint16_t port = 0;
  // A larger request (head or body) is dropped unanswered.
  size_t max_body_bytes = 64 * 1024;
  size_t max_head_bytes = 16 * 1024;
  // The whole request must arrive this soon after the connection opened; the answer gets as long.
  std::chrono::milliseconds read_timeout{10000};
  // The head must arrive this soon: a connection that sends nothing is closed well before
  // `read_timeout`.
  std::chrono::milliseconds head_timeout{3000};
  // Once the head is in, the body must come at this rate (after a grace of two seconds): a platform
  // sends its whole call at once, and a dripped body holds its slot for seconds, not the whole
  // `read_timeout`.
  size_t min_body_bytes_per_second = 64 * 1024;
  // Connections open at once. When all are taken, a new connection may take the slot of one that sent
  // less of its request (see net's `evict_waiting`), so idle connections, heads without a body and a
  // churn of bare connections cannot keep a platform's calls out, and a fresh call gets its time to send
  // its head. The new connection is closed at once only when no slot can be taken.
  // A handler waiting for room on a full inbound queue holds a thread of the blocking pool, so this
  // stays well below its size.
  size_t max_connections = 16;
  // A port still taken is tried again for this long: at a reload the run before lets go of it a moment
  // after the new run starts (its connector ends on its own thread).
  std::chrono::milliseconds port_busy_wait{5000};
};

// The raw answer bytes (the receiver adds `Connection: close` after the status line); an empty text
// closes the connection without one. Runs on the blocking pool, so it may wait (for room on the
// inbound queue).
using WebhookHandler = std::function<std::string(const WebhookRequest&)>;

class WebhookReceiver {
 public:
  virtual ~WebhookReceiver() = default;
  virtual uint16_t port() const = 0;
  // Stops accepting and closes the connections still waiting for their request; requests being
  // answered finish on their own.
  virtual void stop() = 0;
};

// Binds and serves on the shared runtime; the error is the system's text. A port in use is tried again
// every 50 ms for `port_busy_wait`, unless `shutdown` comes first.
Result<std::unique_ptr<WebhookReceiver>> start_webhook_receiver(const WebhookReceiverOptions& options,
                                                                WebhookHandler handler, const ShutdownSignal& shutdown);

// What tests change of a receiving connector: the limits, and a look at the bound port.
struct WebhookServeHooks {
  WebhookReceiverOptions limits;
  std::function<void(uint16_t port)> on_listening;
};

// The `port` setting: its text as an unsigned 16-bit decimal (an optional leading "+"), else an integer
// option "port" (its low 16 bits when `wrap_option`, else only when it is at most 65535), else 8081.
uint16_t webhook_port(const ChannelInstanceConfig& instance, bool wrap_option);

// The options "allow_external", else "allowExternal": the first present decides; only `true` counts.
bool webhook_allow_external(const Json& options);

}  // namespace morvet
