// The HTTP/1.1 server on Boost.Beast: listener, connections on strands of the shared runtime, the
// handler's answers, the hand-over of WebSocket upgrades and the one-shot stop.
#include "net/http_server.hpp"

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <cstdlib>
#include <mutex>

#include "core/logging.hpp"
#include "net/runtime.hpp"
#include "net/event_loop.hpp"
#include "core/text_util.hpp"
#include "net/file_send.hpp"
#include "net/ws_accept.hpp"

namespace morvet::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

std::optional<std::string> HttpRequest::header(std::string_view lower_name) const {
  for (const auto& [k, v] : headers) {
    if (k == lower_name) return v;
  }
  return std::nullopt;
}

HttpResponse HttpResponse::text(int status, std::string body, std::string content_type) {
  HttpResponse r;
  r.status = status;
  r.headers.emplace_back("content-type", std::move(content_type));
  r.body = std::move(body);
  return r;
}

HttpResponse websocket_upgrade_refusal() { return HttpResponse::text(426, "WebSocket upgrade required"); }

namespace {

struct HttpServerState;

struct HttpConn : std::enable_shared_from_this<HttpConn> {
  HttpConn(tcp::socket s, std::shared_ptr<HttpServerState> srv);
  ~HttpConn();
  beast::tcp_stream stream;
  std::shared_ptr<HttpServerState> server;
  beast::flat_buffer buffer;
  http::request<http::string_body> req;
  bool idle = false;      // waiting for the next request (strand only)
  bool detached = false;  // handed over to a WebSocket

  void read();
  void handle();
  void finish(HttpReply reply);
  void write(HttpResponse response);
  void close_if_idle() {
    if (!idle || detached) return;
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream.socket().close(ignored);
  }
};

struct HttpServerState : std::enable_shared_from_this<HttpServerState> {
  explicit HttpServerState(asio::io_context& io) : acceptor(asio::make_strand(io)), accept_retry(acceptor.get_executor()) {}
  tcp::acceptor acceptor;
  asio::steady_timer accept_retry;
  HttpHandler handler;
  HttpServerOptions options;
  std::function<void(std::optional<std::string>)> on_stopped;
  std::atomic<bool> stopped{false};
  std::atomic<size_t> open_connections{0};
  bool backing_off = false;  // on the acceptor's strand only
  bool refusing = false;     // on the acceptor's strand only
  std::mutex mu;
  std::vector<std::weak_ptr<HttpConn>> conns;

  void accept() {
    acceptor.async_accept(asio::make_strand(runtime::io_context()),
                          [self = shared_from_this()](beast::error_code ec, tcp::socket socket) {
                            if (self->stopped) return;
                            if (ec == asio::error::no_descriptors || ec == beast::errc::too_many_files_open_in_system) {
                              self->back_off(ec);
                              return;
                            }
                            if (ec) {
                              self->end(ec);
                              return;
                            }
                            if (self->backing_off) log::info(self->options.log_target, "{} accepting connections again", self->options.log_name);
                            self->backing_off = false;
                            self->take(std::move(socket));
                            self->accept();
                          });
  }

  // Out of file handles: wait and accept again, saying so once per episode.
  void back_off(beast::error_code ec) {
    if (!backing_off) {
      log::warn(options.log_target, "{} accept failed: {}; retrying every {} ms", options.log_name, ec.message(),
                options.accept_backoff.count());
    }
    backing_off = true;
    accept_retry.expires_after(options.accept_backoff);
    accept_retry.async_wait([self = shared_from_this()](beast::error_code wec) {
      if (!wec && !self->stopped) self->accept();
    });
  }

  void take(tcp::socket socket) {
    beast::error_code ignored;
    if (options.max_connections && open_connections.load() >= *options.max_connections) {
      if (!refusing) log::warn(options.log_target, "{}: {} connections open, refusing more", options.log_name, *options.max_connections);
      refusing = true;
      socket.close(ignored);
      return;
    }
    refusing = false;
    socket.set_option(tcp::no_delay(true), ignored);
    auto conn = std::make_shared<HttpConn>(std::move(socket), shared_from_this());
    {
      std::lock_guard<std::mutex> g(mu);
      std::erase_if(conns, [](const auto& w) { return w.expired(); });
      conns.push_back(conn);
    }
    conn->read();
  }

  void end(beast::error_code ec) {
    auto notify = std::exchange(on_stopped, nullptr);
    if (!notify) return;
    if (stopped || ec == asio::error::operation_aborted) {
      notify(std::nullopt);
    } else {
      stopped = true;
      beast::error_code ignored;
      acceptor.close(ignored);
      notify(ec.message());
    }
  }

  void shutdown() {
    asio::post(acceptor.get_executor(), [self = shared_from_this()] {
      if (self->stopped.exchange(true)) return;
      beast::error_code ignored;
      self->acceptor.close(ignored);
      std::vector<std::shared_ptr<HttpConn>> live;
      {
        std::lock_guard<std::mutex> g(self->mu);
        for (auto& w : self->conns) {
          if (auto c = w.lock()) live.push_back(std::move(c));
        }
        self->conns.clear();
      }
      for (auto& c : live) asio::post(c->stream.get_executor(), [c] { c->close_if_idle(); });
    });
  }
};

HttpConn::HttpConn(tcp::socket s, std::shared_ptr<HttpServerState> srv) : stream(std::move(s)), server(std::move(srv)) {
  ++server->open_connections;
}

HttpConn::~HttpConn() { --server->open_connections; }

bool is_websocket_upgrade(const http::request<http::string_body>& req) {
  if (!beast::websocket::is_upgrade(req)) return false;
  if (trim_unicode(std::string_view(req[http::field::sec_websocket_version])) != "13") return false;
  return !req[http::field::sec_websocket_key].empty();
}

void HttpConn::read() {
  req = {};
  idle = true;
  if (server->stopped) {
    close_if_idle();
    return;
  }
  if (server->options.head_timeout) {
    stream.expires_after(*server->options.head_timeout);
  } else if (server->options.idle_timeout) {
    stream.expires_after(*server->options.idle_timeout);
  }
  http::async_read(stream, buffer, req, [self = shared_from_this()](beast::error_code ec, size_t) {
    self->idle = false;
    self->stream.expires_never();
    if (ec) return;
    self->handle();
  });
}

void HttpConn::handle() {
  HttpRequest r;
  r.method = std::string(req.method_string());
  r.target = std::string(req.target());
  const size_t q = r.target.find('?');
  r.path = r.target.substr(0, q);
  if (q != std::string::npos) r.query = r.target.substr(q + 1);
  for (const auto& f : req) r.headers.emplace_back(ascii_lower(std::string(f.name_string())), std::string(f.value()));
  r.body = req.body();
  beast::error_code peer_ec;
  const auto peer = stream.socket().remote_endpoint(peer_ec);
  if (!peer_ec) r.remote_address = peer.address().to_string();
  r.websocket_upgrade = is_websocket_upgrade(req);
  auto answered = std::make_shared<std::atomic<bool>>(false);
  HttpRespond respond = [self = shared_from_this(), answered](HttpReply reply) {
    if (answered->exchange(true)) return;
    asio::post(self->stream.get_executor(), [self, reply = std::move(reply)]() mutable { self->finish(std::move(reply)); });
  };
  try {
    server->handler(r, respond);
  } catch (const std::exception&) {
    respond(HttpReply{HttpResponse::text(500, "Internal Server Error"), std::nullopt});
  }
}

void HttpConn::finish(HttpReply reply) {
  if (reply.upgrade) {
    if (!is_websocket_upgrade(req)) {
      write(websocket_upgrade_refusal());
      return;
    }
    detached = true;
    accept_websocket(std::move(stream), std::move(req), std::move(*reply.upgrade));
    return;
  }
  write(std::move(reply.response));
}

void HttpConn::write(HttpResponse response) {
  const bool keep = req.keep_alive() && !server->stopped;
  const bool head = req.method() == http::verb::head;
  auto res = std::make_shared<http::response<http::string_body>>(static_cast<http::status>(response.status), req.version());
  std::optional<uint64_t> head_length;
  for (auto& [k, v] : response.headers) {
    if (ascii_lower(k) == "content-length") {
      head_length = std::strtoull(v.c_str(), nullptr, 10);
      continue;
    }
    res->insert(k, v);
  }
  res->keep_alive(keep);
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (server->options.write_timeout) {
    stream.expires_after(*server->options.write_timeout);
    deadline = std::chrono::steady_clock::now() + *server->options.write_timeout;
  }
  auto after = [self = shared_from_this(), res, keep](beast::error_code ec, size_t) {
    if (ec || !keep || self->server->stopped) {
      beast::error_code ignored;
      self->stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
      return;
    }
    self->read();
  };
  if (head) {
    res->content_length(head_length     ? *head_length
                       : response.file ? response.file->length
                                       : response.body.size());
    auto sr = std::make_shared<http::response_serializer<http::string_body>>(*res);
    http::async_write_header(stream, *sr, [sr, after](beast::error_code ec, size_t n) { after(ec, n); });
    return;
  }
  if (response.file) {
    // The head goes through Beast; the body goes from the file to the socket without passing
    // through this process.
    res->content_length(response.file->length);
    auto sr = std::make_shared<http::response_serializer<http::string_body>>(*res);
    http::async_write_header(stream, *sr, [self = shared_from_this(), sr, after, file = std::move(*response.file),
                                           deadline](beast::error_code ec, size_t n) mutable {
      if (ec) return after(ec, n);
      self->stream.expires_never();
      async_send_file(self->stream.socket(), std::move(file.file), file.offset, file.length, deadline,
                      [after](beast::error_code sent_ec) { after(sent_ec, 0); });
    });
    return;
  }
  res->body() = std::move(response.body);
  res->prepare_payload();
  http::async_write(stream, *res, after);
}

}  // namespace

std::expected<HttpServerStarted, HttpListenError> start_http_server(HttpServerOptions options, HttpHandler handler) {
  runtime::start();
  auto server = std::make_shared<HttpServerState>(runtime::io_context());
  server->handler = std::move(handler);
  server->on_stopped = std::move(options.on_stopped);
  server->options = options;
  server->options.on_stopped = nullptr;
  beast::error_code ec;
  const auto address = asio::ip::make_address_v4(options.address, ec);
  if (ec) return std::unexpected(HttpListenError{HttpListenError::Bind, ec.message()});
  tcp::endpoint ep(address, options.port);
  server->acceptor.open(ep.protocol(), ec);
  if (!ec) server->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) server->acceptor.bind(ep, ec);
  if (!ec) server->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(HttpListenError{HttpListenError::Bind, ec.message()});
  const auto local = server->acceptor.local_endpoint(ec);
  if (ec) {
    beast::error_code ignored;
    server->acceptor.close(ignored);
    return std::unexpected(HttpListenError{HttpListenError::LocalAddr, ec.message()});
  }
  asio::post(server->acceptor.get_executor(), [server] { server->accept(); });
  HttpServerStarted started;
  started.port = local.port();
  started.shutdown = std::make_unique<HttpShutdown>([server] { server->shutdown(); });
  return started;
}

}  // namespace morvet::net
