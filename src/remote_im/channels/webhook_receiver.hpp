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
  // The whole request must arrive this soon after its first bytes; the answer gets as long.
  std::chrono::milliseconds read_timeout{10000};
  // A connection may stay silent this long before its first bytes (a proxy may connect before it has
  // a call to pass on), and its head must be whole this soon after them.
  std::chrono::milliseconds silent_timeout{5000};
  std::chrono::milliseconds head_timeout{3000};
  // Once the head is in, the body must come at this rate (after a grace of two seconds): a platform
  // sends its whole call at once, and a dripped body holds its place for seconds, not the whole
  // `read_timeout`.
  size_t min_body_bytes_per_second = 64 * 1024;
  // Connections open at once, each judged by its own deadlines; at most this receiver's part of the
  // receivers' one share, a quarter of the process's limit of open files split between those running,
  // so that the bridge, the agents and the stores keep theirs under a flood. Only when every place is
  // taken does one go, the waiting one longest without a byte (net's `evict_waiting`).
  size_t max_connections = 4096;
  // Handlers run at once on the blocking pool: one waiting for room on a full inbound queue holds a
  // thread of it, so this stays well below its size; the answers of the others wait their turn.
  size_t max_handlers = 8;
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

// Serves `handler` for the instance until `shutdown`; `on_bound` is told the port once it listens, and the
// error is the system's text of a failed bind. With the instance's `keep_receiver` (the bridge's runs),
// the receiver outlives the run: the instance's next run serves its calls on it, with its own handler,
// when it listens at the same address and port, so that a reload never closes the port and a call
// made meanwhile waits in its backlog or is answered by the run before (whose messages go on to the
// next run). The bridge ends what it kept (`end_kept_webhooks`).
Status serve_webhook_until_shutdown(const ChannelInstanceConfig& instance, const WebhookReceiverOptions& options,
                                    WebhookHandler handler, const ShutdownSignal& shutdown,
                                    const std::function<void(uint16_t port)>& on_bound);

// Ends the receivers kept for the instances that `keep` does not name (every one without it), and returns
// once their listeners are closed.
void end_kept_webhooks(const std::vector<std::string>* keep = nullptr);
// Ends the one kept for `instance_id`, if any: its next run serves no webhook.
void end_kept_webhook(const std::string& instance_id);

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
