// A small HTTP/1.1 server on the shared runtime: one listener (bound here or handed in), capped and timed
// request reads, a handler per request that answers now or later (whole, raw or streamed), WebSocket
// upgrades handed to a callback, and a one-shot stop.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/scoped_fd.hpp"
#include "net/ws_server.hpp"

namespace morvet::net {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// One request as a handler sees it. Header names are lower-cased unless the server keeps them as sent;
// the path is not percent-decoded.
struct HttpRequest {
  std::string method;  // as sent ("GET", "HEAD", ...)
  std::string target;  // path and query
  std::string path;
  std::optional<std::string> query;  // the text after the first "?"
  HttpHeaders headers;
  std::string body;
  std::string remote_address;  // the peer's IP address as text
  // GET with Connection "upgrade", Upgrade "websocket", Sec-WebSocket-Version 13 and a key.
  bool websocket_upgrade = false;

  // The first header of that name, in any letter case.
  std::optional<std::string> header(std::string_view lower_name) const;
};

// A body sent from an open file: `length` bytes from `offset`. The descriptor is shared so a response
// can be copied; it closes when the last copy goes.
struct HttpFileBody {
  std::shared_ptr<const ScopedFd> file;
  uint64_t offset = 0;
  uint64_t length = 0;
};

// The body of a streamed answer, written by its producer from any thread and sent as chunks. At most
// `max_queued` bytes wait for the socket, so a client that does not read holds the producer back
// instead of filling memory; the server's write limit then ends the connection.
class HttpBodyStream {
 public:
  explicit HttpBodyStream(size_t max_queued = 256 * 1024) : max_queued_(max_queued) {}
  HttpBodyStream(const HttpBodyStream&) = delete;
  HttpBodyStream& operator=(const HttpBodyStream&) = delete;

  // Queues one chunk (an empty one is skipped), waiting while the queue is full; false once the
  // connection has gone or the body has ended.
  bool write(std::string chunk);
  // Ends the body with its last chunk; false when the connection has gone.
  bool finish();
  // Ends the body after what is queued, without its last chunk, so that the client sees a cut answer;
  // the connection closes. The producer ends every stream it opens, with this or `finish`.
  void abandon();

  // The server's side: what is queued, once there is something, and the connection's end.
  struct Piece {
    enum Kind { Data, Last, Cut } kind = Data;
    std::string data;
  };
  void next(std::function<void(Piece)> ready);
  void gone();

 private:
  enum class End { Open, Last, Cut, Gone };
  void hand_over(std::unique_lock<std::mutex>& lock);

  const size_t max_queued_;
  std::mutex mu_;
  std::condition_variable room_;
  std::deque<std::string> queue_;
  size_t queued_ = 0;
  End end_ = End::Open;
  std::function<void(Piece)> waiting_;
};

struct HttpResponse {
  int status = 200;
  HttpHeaders headers;
  std::string body;
  // When set, the body is this file range instead of `body` (a HEAD answer still leaves it out).
  std::optional<HttpFileBody> file;
  // When set, these bytes are the whole answer, sent as they are, and the connection closes after
  // them; an empty text closes it without an answer. Status, headers and body are not used.
  std::optional<std::string> raw;
  // When set, the body comes from this stream, sent chunked as its producer writes it (`body` and
  // `file` are not used).
  std::shared_ptr<HttpBodyStream> stream;

  static HttpResponse text(int status, std::string body, std::string content_type = "text/plain; charset=utf-8");
};

// The server's standard refusal of a request that asked for a WebSocket but is not a valid upgrade.
HttpResponse websocket_upgrade_refusal();

// A handler's answer: a response, or an upgrade (only for a request with `websocket_upgrade`).
struct HttpReply {
  HttpResponse response;
  std::optional<WsUpgrade> upgrade;
};

// Called once per answer, from any thread. A HEAD request's body is left out by the server; its
// Content-Length is the body's, or a "content-length" header the handler gives.
using HttpRespond = std::function<void(HttpReply)>;
// Runs on an event thread: a handler that blocks hands its work to the blocking pool and responds
// from there.
using HttpHandler = std::function<void(const HttpRequest&, HttpRespond)>;

// Firing it, or dropping it, stops the server: no new connections, requests in progress finish. It
// returns once the listener is closed and its port free.
class HttpShutdown {
 public:
  explicit HttpShutdown(std::function<void()> signal) : signal_(std::move(signal)) {}
  HttpShutdown(const HttpShutdown&) = delete;
  HttpShutdown& operator=(const HttpShutdown&) = delete;
  ~HttpShutdown() { fire(); }
  void fire() {
    if (auto s = std::exchange(signal_, nullptr)) s();
  }

 private:
  std::function<void()> signal_;
};

struct HttpServerStarted {
  uint16_t port = 0;  // the bound port
  std::unique_ptr<HttpShutdown> shutdown;
};

struct HttpListenError {
  enum Stage { Bind, LocalAddr } stage = Bind;
  std::string message;          // the system's error message
  bool address_in_use = false;  // the port is taken (by a listener that may let go of it)
};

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
  std::optional<std::chrono::seconds> idle_timeout;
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
  // dripped slowly cannot hold its slot for long.
  std::optional<size_t> min_body_bytes_per_second;
  std::chrono::milliseconds body_grace{2000};
  // How long writing one answer (or one piece of a streamed answer) may take; none by default.
  std::optional<std::chrono::milliseconds> write_timeout;
  // Connections open at once; one more is closed as soon as it is accepted. None: no cap.
  std::optional<size_t> max_connections;
  // With a cap, a new connection may take the slot of a waiting one that has sent less than it: slots
  // rank by what they have sent (nothing, part of a head, a whole head; a newcomer's whole request above
  // them all), and one that has had its time without sending more ranks a step lower (a tenth of
  // `eviction_grace` to begin, the grace for its head and the grace after it for its body; silent ones
  // past their time go from the peer with the most of those first). A complete head ranks above any
  // part-head, except that a part-head gets a tenth of the grace from its first bytes to end its head. A
  // new connection that sent nothing yet waits that tenth for its first bytes before it takes a slot, and
  // one that found none waits as long for more of its request, outside the slots. So idle connections,
  // heads without a body, half-sent heads and a churn of bare connections cannot keep callers out, and a
  // call whose head came is not pushed out before its body. One that closed before sending anything is
  // closed at once and takes no slot; a connection whose whole request came is never given up.
  bool evict_waiting = false;
  std::chrono::milliseconds eviction_grace{1000};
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

// Binds and starts serving on the shared runtime's event threads; returns once the listener is bound.
std::expected<HttpServerStarted, HttpListenError> start_http_server(HttpServerOptions options, HttpHandler handler);
// Serves on a socket the caller has already bound and set listening (IPv4), for a caller that must
// know the port before the server starts: the descriptor is taken over (`listening` is left empty, also
// on failure); the address and port of `options` are not used.
std::expected<HttpServerStarted, HttpListenError> start_http_server(ScopedFd& listening, HttpServerOptions options,
                                                                    HttpHandler handler);

}  // namespace morvet::net
