// The HTTP server's settings: the address, the caps on heads, bodies and connections, the time limits,
// the room made for newcomers when every place is taken, the answer to a failed read, and the log names.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "net/connection_share.hpp"
#include "net/http_messages.hpp"

namespace morvet::net {

// A request whose head was read but whose body could not be: over the body cap (also when its declared
// length is), or cut or malformed.
struct HttpReadFailure {
  bool too_large = false;  // over `max_body_bytes`
  std::string message;     // the parser's or the socket's text
};

struct HttpServerOptions {
  std::string address = "127.0.0.1";  // an IPv4 address: loopback, or "0.0.0.0" for any
  uint16_t port = 0;                  // 0: the system chooses
  // A request whose head or body is larger is not read on (the body is never held past the cap).
  size_t max_head_bytes = 8 * 1024;
  size_t max_body_bytes = 1024 * 1024;
  // Header names as the client spelled them, for a server that passes them on.
  bool header_names_as_sent = false;
  // How long a connection may take to send its next request; none by default.
  std::optional<std::chrono::milliseconds> idle_timeout;
  // When set, the whole head of each request must come this soon after the connection opened or
  // after its last answer (a shorter limit than `idle_timeout` for servers whose requests are heads).
  // With both set, the idle limit runs until a request's first bytes, and the head limit (and the
  // request limit) from them.
  std::optional<std::chrono::milliseconds> head_timeout;
  // When set, the whole request, head and body, must come this soon after the connection opened or
  // after its last answer.
  std::optional<std::chrono::milliseconds> request_timeout;
  // When set, a request's body must come at least this fast once its head is in: its deadline is fixed
  // then, `body_grace` plus its declared length at this rate (within `request_timeout`), so a body
  // dripped slowly cannot hold its place for long.
  std::optional<size_t> min_body_bytes_per_second;
  std::chrono::milliseconds body_grace{2000};
  // How long writing one answer (or one piece of a streamed answer) may take; none by default.
  std::optional<std::chrono::milliseconds> write_timeout;
  // Connections open at once; one more is closed as soon as it is accepted. None: no cap. Each waiting
  // connection holds a small buffer (its head grows it up to `max_head_bytes` at most).
  std::optional<size_t> max_connections;
  // A share of places this server splits with others (it holds a seat while it serves): its connections
  // are capped by its part of it too.
  std::shared_ptr<ConnectionShare> share;
  // With a cap, a connection inside its deadlines is never ended to make room, except when every place
  // is taken: then the waiting connection that has gone longest without a byte (since its opening, its
  // request's last bytes or its last answer) gives its place to the newcomer, never one whose bytes came
  // within the last tenth of a second (the newcomer waits for that, and accepting with it), nor one whose
  // request is being answered (when every one is, the newcomer is closed). One that closed before
  // sending anything is closed at once and makes no room.
  bool evict_waiting = false;
  // The answer to a request that failed after its head (the connection closes after it, and
  // what the client still sends is read away for a moment so that it sees the answer). None, or no
  // answer: the connection is closed unanswered.
  std::function<std::optional<HttpResponse>(const HttpReadFailure&)> on_read_failure;
  // The wait before accepting again when the process is out of file handles (the pending connection
  // stays in the backlog, so accepting again at once would spin).
  std::chrono::milliseconds accept_backoff{100};
  // The log target and the server's name in the accept back-off and refusal lines.
  std::string log_target = "morvet_gui_lib::net::http_server";
  std::string log_name = "http server";
  // Told once when the server has stopped: nullopt after a shutdown, else the serving error.
  std::function<void(std::optional<std::string> error)> on_stopped;
};

}  // namespace morvet::net
