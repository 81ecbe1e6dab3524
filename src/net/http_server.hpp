// A small HTTP/1.1 server on the shared runtime: one listener on a loopback address, a handler per
// request that answers now or later, WebSocket upgrades handed to a callback, and a one-shot stop.
#pragma once
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/scoped_fd.hpp"
#include "net/ws_server.hpp"

namespace morvet::net {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// One request as a handler sees it. Header names are lower-cased; the path is not percent-decoded.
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

  std::optional<std::string> header(std::string_view lower_name) const;
};

// A body sent from an open file: `length` bytes from `offset`. The descriptor is shared so a response
// can be copied; it closes when the last copy goes.
struct HttpFileBody {
  std::shared_ptr<const ScopedFd> file;
  uint64_t offset = 0;
  uint64_t length = 0;
};

struct HttpResponse {
  int status = 200;
  HttpHeaders headers;
  std::string body;
  // When set, the body is this file range instead of `body` (a HEAD answer still leaves it out).
  std::optional<HttpFileBody> file;

  static HttpResponse text(int status, std::string body, std::string content_type = "text/plain; charset=utf-8");
};

// The server's standard refusal of a request that asked for a WebSocket but is not a valid upgrade.
HttpResponse websocket_upgrade_refusal();

// Accepting an upgrade: the handshake is answered (101) and `on_open` gets the connection.
struct WsUpgrade {
  WsLimits limits;
  std::function<void(std::shared_ptr<WsServerConnection>)> on_open;
};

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

// Firing it, or dropping it, stops the server: no new connections, requests in progress finish.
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
  std::string message;  // the system's error message
};

struct HttpServerOptions {
  std::string address = "127.0.0.1";  // an IPv4 address
  uint16_t port = 0;                  // 0: the system chooses
  // How long a connection may take to send its next request; none by default.
  std::optional<std::chrono::seconds> idle_timeout;
  // When set, the whole head of each request must come this soon after the connection opened or
  // after its last answer (a shorter limit than `idle_timeout` for servers whose requests are heads).
  std::optional<std::chrono::milliseconds> head_timeout;
  // How long writing one answer may take; none by default.
  std::optional<std::chrono::seconds> write_timeout;
  // Connections open at once; one more is closed as soon as it is accepted. None: no cap.
  std::optional<size_t> max_connections;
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

}  // namespace morvet::net
