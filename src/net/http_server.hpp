// A small HTTP/1.1 server on the shared runtime: one listener (bound here or handed in), capped and timed
// request reads, a handler per request that answers now or later (whole, raw or streamed), WebSocket
// upgrades handed to a callback, and a one-shot stop.
#pragma once
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "core/scoped_fd.hpp"
#include "net/http_messages.hpp"
#include "net/http_server_options.hpp"

namespace morvet::net {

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

// Binds and starts serving on the shared runtime's event threads; returns once the listener is bound.
std::expected<HttpServerStarted, HttpListenError> start_http_server(HttpServerOptions options, HttpHandler handler);
// Serves on a socket the caller has already bound and set listening (IPv4), for a caller that must
// know the port before the server starts: the descriptor is taken over (`listening` is left empty, also
// on failure); the address and port of `options` are not used.
std::expected<HttpServerStarted, HttpListenError> start_http_server(ScopedFd& listening, HttpServerOptions options,
                                                                    HttpHandler handler);

}  // namespace morvet::net
