// The HTTP/1.1 server on Boost.Beast: the listener, the connections' places and the room made when every
// one is taken, and the one-shot stop (one connection's reads and
// answers are in http_connection).
#include "net/http_server.hpp"

#include <algorithm>
#include <atomic>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <cstdint>
#include <future>
#include <map>
#include <mutex>

#include <sys/socket.h>

#include "core/logging.hpp"
#include "net/cloexec_socket.hpp"
#include "net/event_loop.hpp"
#include "net/http_connection.hpp"
#include "net/runtime.hpp"

namespace morvet::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// The longest a stop waits for the event threads to close the listener.
constexpr std::chrono::seconds kCloseWait{2};

// A waiting connection whose bytes came this recently is never ended to make room.
constexpr std::chrono::milliseconds kFreshBytes{100};

// A connection's place among the open ones; `waiting` while it has no request being answered, and when
// it last had bytes (its opening, its request's bytes, its last answer).
struct HttpSlot {
  std::weak_ptr<HttpConn> conn;
  bool waiting = true;
  std::chrono::steady_clock::time_point last_bytes = std::chrono::steady_clock::now();
};

// Whether a just accepted connection's caller has closed it without a word (its bytes stay for the reads).
bool closed_unheard(tcp::socket& socket) {
  char c = 0;
  return ::recv(socket.native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

// When every place is taken: the place made (a waiting connection that had no bytes for longest let
// go), none yet (every waiting connection had bytes within `kFreshBytes`: until `retry`), or none at all
// (every connection is being answered).
struct Room {
  enum Kind { Made, Later, None } kind = None;
  std::chrono::steady_clock::time_point retry{};
};

struct HttpServerState final : HttpConnServer, std::enable_shared_from_this<HttpServerState> {
  explicit HttpServerState(asio::io_context& io)
      : io(io), strand(asio::make_strand(io)), acceptor(strand), accept_retry(strand), room_wait(strand) {}
  ~HttpServerState() { leave_share(); }
  asio::io_context& io;
  asio::strand<asio::io_context::executor_type> strand;  // the acceptor's
  tcp::acceptor acceptor;
  asio::steady_timer accept_retry;
  asio::steady_timer room_wait;  // a newcomer held until a place can be made for it
  std::function<void(std::optional<std::string>)> on_stopped;
  bool backing_off = false;         // on the acceptor's strand only
  bool refusing = false;            // on the acceptor's strand only
  std::optional<tcp::socket> held;  // on the acceptor's strand only
  std::mutex mu;
  std::map<uint64_t, HttpSlot> slots;  // oldest first
  uint64_t next_slot = 1;
  std::atomic<bool> seated{false};  // in `options.share`'s split

  void join_share() {
    if (options.share && !seated.exchange(true)) options.share->join();
  }
  void leave_share() {
    if (options.share && seated.exchange(false)) options.share->leave();
  }
  // The connections this server may keep open at once: its own cap and its part of the share.
  std::optional<size_t> cap() const {
    std::optional<size_t> c = options.max_connections;
    if (options.share) c = std::min(c.value_or(SIZE_MAX), options.share->per_server());
    return c;
  }

  void accept() {
    async_accept_cloexec(acceptor, asio::make_strand(runtime::io_context()),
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
                           if (self->backing_off)
                             log::info(self->options.log_target, "{} accepting connections again",
                                       self->options.log_name);
                           self->backing_off = false;
                           if (self->take(std::move(socket))) self->accept();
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

  // Gives a new connection its place; false when it is held until one can be made, and accepting waits
  // meanwhile (the connections after it stay in the backlog).
  bool take(tcp::socket socket) {
    beast::error_code ignored;
    if (full()) {
      // A caller that closed before a word takes no place, and makes none.
      if (closed_unheard(socket)) {
        socket.close(ignored);
        return true;
      }
      // Room down to the cap, which a server joining the share has lowered.
      Room room = options.evict_waiting ? make_room() : Room{};
      while (room.kind == Room::Made && full()) room = make_room();
      if (room.kind == Room::Later) {
        hold(std::move(socket), room.retry);
        return false;
      }
      if (room.kind == Room::None) {
        refuse(socket);
        return true;
      }
    }
    refusing = false;
    const uint64_t id = admit();
    socket.set_option(tcp::no_delay(true), ignored);
    auto conn = std::make_shared<HttpConn>(std::move(socket), shared_from_this(), id);
    {
      std::lock_guard<std::mutex> g(mu);
      if (auto it = slots.find(id); it != slots.end()) it->second.conn = conn;
    }
    conn->read();
    return true;
  }

  // Holds a newcomer until `retry`, when a place can be made for it, then takes it and accepts again.
  void hold(tcp::socket socket, std::chrono::steady_clock::time_point retry) {
    held.emplace(std::move(socket));
    room_wait.expires_at(retry);
    room_wait.async_wait([self = shared_from_this()](beast::error_code) {
      auto socket = std::move(*self->held);
      self->held.reset();
      beast::error_code ignored;
      if (self->stopped) return socket.close(ignored);
      if (self->take(std::move(socket))) self->accept();
    });
  }

  void refuse(tcp::socket& socket) {
    if (!refusing)
      log::warn(options.log_target, "{}: {} connections open, refusing more", options.log_name, cap().value_or(0));
    refusing = true;
    beast::error_code ignored;
    socket.close(ignored);
  }

  bool full() {
    std::lock_guard<std::mutex> g(mu);
    const std::optional<size_t> c = cap();
    return c && slots.size() >= *c;
  }

  uint64_t admit() {
    std::lock_guard<std::mutex> g(mu);
    const uint64_t id = next_slot++;
    slots.emplace(id, HttpSlot{});
    return id;
  }

  // Every place is taken: the waiting connection that has gone longest without a byte lets go of its
  // place, unless its bytes came within `kFreshBytes`. A connection whose request is being answered is
  // never given up.
  Room make_room() {
    const auto now = std::chrono::steady_clock::now();
    std::shared_ptr<HttpConn> ended;
    Room room;
    {
      std::lock_guard<std::mutex> g(mu);
      auto oldest = slots.end();
      for (auto it = slots.begin(); it != slots.end(); ++it) {
        if (!it->second.waiting) continue;
        if (oldest == slots.end() || it->second.last_bytes < oldest->second.last_bytes) oldest = it;
      }
      if (oldest == slots.end()) return room;
      if (now - oldest->second.last_bytes < kFreshBytes)
        return Room{Room::Later, oldest->second.last_bytes + kFreshBytes};
      ended = oldest->second.conn.lock();
      slots.erase(oldest);
      room.kind = Room::Made;
    }
    // Outside the lock: the last reference may go here, and the destructor takes the lock.
    if (ended) asio::post(ended->stream.get_executor(), [ended] { ended->close(); });
    return room;
  }

  bool set_waiting(uint64_t id, bool waiting, bool bytes_came) override {
    std::lock_guard<std::mutex> g(mu);
    auto it = slots.find(id);
    if (it == slots.end()) return false;
    it->second.waiting = waiting;
    if (bytes_came) it->second.last_bytes = std::chrono::steady_clock::now();
    return true;
  }

  void release(uint64_t id) override {
    std::lock_guard<std::mutex> g(mu);
    slots.erase(id);
  }

  void end(beast::error_code ec) {
    auto notify = std::exchange(on_stopped, nullptr);
    if (!notify) return;
    leave_share();
    if (stopped || ec == asio::error::operation_aborted) {
      notify(std::nullopt);
    } else {
      stopped = true;
      beast::error_code ignored;
      acceptor.close(ignored);
      notify(ec.message());
    }
  }

  // Returns once the listener is closed, so that the port is free for whoever binds it next (a reload
  // binds it again at once); at most `kCloseWait` when the event threads are too busy to get to it, and
  // without a wait from the acceptor's own strand or once the event loop has stopped.
  void shutdown() {
    auto closed = std::make_shared<std::promise<void>>();
    std::future<void> done = closed->get_future();
    asio::dispatch(strand, [self = shared_from_this(), closed] {
      self->close_listener();
      closed->set_value();
    });
    if (!strand.running_in_this_thread() && !io.stopped()) done.wait_for(kCloseWait);
  }

  // On the acceptor's strand: no more connections are taken, and those still waiting for their
  // request are closed.
  void close_listener() {
    if (stopped.exchange(true)) return;
    leave_share();
    beast::error_code ignored;
    acceptor.close(ignored);
    accept_retry.cancel();
    room_wait.cancel();
    std::vector<std::shared_ptr<HttpConn>> live;
    {
      std::lock_guard<std::mutex> g(mu);
      for (auto& [id, s] : slots) {
        if (auto c = s.conn.lock()) live.push_back(std::move(c));
      }
    }
    for (auto& c : live) asio::post(c->stream.get_executor(), [c] { c->close_if_idle(); });
  }
};

std::shared_ptr<HttpServerState> new_server_state(HttpServerOptions& options, HttpHandler handler) {
  runtime::start();
  auto server = std::make_shared<HttpServerState>(runtime::io_context());
  server->handler = std::move(handler);
  server->on_stopped = std::move(options.on_stopped);
  server->options = std::move(options);
  server->options.on_stopped = nullptr;
  return server;
}

// The bound acceptor's port, and serving begins.
std::expected<HttpServerStarted, HttpListenError> serve(std::shared_ptr<HttpServerState> server) {
  beast::error_code ec;
  const auto local = server->acceptor.local_endpoint(ec);
  if (ec) {
    beast::error_code ignored;
    server->acceptor.close(ignored);
    return std::unexpected(HttpListenError{HttpListenError::LocalAddr, ec.message()});
  }
  server->join_share();
  asio::post(server->acceptor.get_executor(), [server] { server->accept(); });
  HttpServerStarted started;
  started.port = local.port();
  started.shutdown = std::make_unique<HttpShutdown>([server] { server->shutdown(); });
  return started;
}

}  // namespace

std::expected<HttpServerStarted, HttpListenError> start_http_server(HttpServerOptions options, HttpHandler handler) {
  beast::error_code ec;
  const auto address = asio::ip::make_address_v4(options.address, ec);
  if (ec) return std::unexpected(HttpListenError{HttpListenError::Bind, ec.message()});
  tcp::endpoint ep(address, options.port);
  auto server = new_server_state(options, std::move(handler));
  open_cloexec(server->acceptor, ep.protocol(), ec);
  if (!ec) server->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) server->acceptor.bind(ep, ec);
  if (!ec) server->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec)
    return std::unexpected(HttpListenError{HttpListenError::Bind, ec.message(), ec == asio::error::address_in_use});
  return serve(std::move(server));
}

std::expected<HttpServerStarted, HttpListenError> start_http_server(ScopedFd& listening, HttpServerOptions options,
                                                                    HttpHandler handler) {
  const int fd = std::exchange(listening.fd, -1);
  auto server = new_server_state(options, std::move(handler));
  beast::error_code ec;
  server->acceptor.assign(tcp::v4(), fd, ec);
  if (ec) {
    if (fd >= 0) ::close(fd);
    return std::unexpected(HttpListenError{HttpListenError::Bind, ec.message()});
  }
  return serve(std::move(server));
}

}  // namespace morvet::net
