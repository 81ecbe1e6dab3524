// The HTTP/1.1 server on Boost.Beast: the listener, the connection slots with their ranking by what each
// has sent and the waits of newcomers outside them, and the one-shot stop (one connection's reads and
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
#include <deque>
#include <future>
#include <map>
#include <mutex>

#include <sys/ioctl.h>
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

// A connection's place among the open ones; `waiting` while it has no request being answered, with what
// it has sent of its request since `since` (its opening or its last answer), and since when that much.
struct HttpSlot {
  std::weak_ptr<HttpConn> conn;
  std::string peer;
  bool waiting = true;
  HttpSent sent = HttpSent::Nothing;
  std::chrono::steady_clock::time_point since = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point sent_at = since;
};

// What a just accepted connection has sent, peeked so that the bytes stay for the reads: its end (a
// caller that closed without a word) or how much of its request. A head is judged within the head cap.
struct HttpArrival {
  bool closed = false;
  HttpSent sent = HttpSent::Nothing;
};
HttpArrival peek_arrival(tcp::socket& socket, std::vector<char>& scratch, size_t max_head_bytes) {
  const int fd = socket.native_handle();
  int queued = 0;
  if (::ioctl(fd, FIONREAD, &queued) != 0 || queued < 0) queued = 0;
  scratch.resize(std::clamp<size_t>(static_cast<size_t>(queued), 1, std::max<size_t>(max_head_bytes, 1)));
  const ssize_t n = ::recv(fd, scratch.data(), scratch.size(), MSG_PEEK | MSG_DONTWAIT);
  if (n == 0) return {true};
  if (n < 0) return {!(errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)};
  http::request_parser<http::empty_body> head;
  head.eager(false);
  head.header_limit(static_cast<std::uint32_t>(std::min<size_t>(max_head_bytes, UINT32_MAX)));
  beast::error_code ec;
  const size_t used = head.put(asio::buffer(scratch.data(), static_cast<size_t>(n)), ec);
  if (ec || !head.is_header_done()) return {false, HttpSent::PartOfHead};
  const auto body = head.content_length();
  const size_t in = std::max<size_t>(static_cast<size_t>(queued), static_cast<size_t>(n));
  if (head.is_done() || (body && in - used >= *body)) return {false, HttpSent::Request};
  return {false, HttpSent::Head};
}

// A new connection that found no slot, given until `deadline` (a tenth of the grace after it came) to
// send more of its request: judged again at its first bytes or its end (when it had sent nothing) and at
// the deadline.
struct AdmissionWait {
  AdmissionWait(tcp::socket s, HttpSent sent, std::chrono::steady_clock::time_point deadline)
      : sock(std::move(s)), timer(sock.get_executor()), sent(sent), deadline(deadline) {}
  tcp::socket sock;
  asio::steady_timer timer;
  const HttpSent sent;  // when it began to wait
  const std::chrono::steady_clock::time_point deadline;
  bool done = false;  // on the socket's strand
};

// Where a waiting slot stands when a newcomer needs one: by what it has sent, and a step lower once it
// has had its time and not sent more (a tenth of the grace to begin, the grace for its head, the grace
// after its head for its body). From the lowest: silent past its time, a part-head past its time, silent,
// a part-head, a head past its time, a head. So a complete head ranks above any part-head, except that a
// part-head gets a tenth of the grace from its first bytes to end its head, ranked as a head meanwhile
// (a call whose head comes in two writes is not pushed out between them).
int slot_rank(const HttpSlot& s, std::chrono::steady_clock::time_point now, std::chrono::milliseconds grace) {
  switch (s.sent) {
    case HttpSent::Nothing: return now - s.since >= grace / 10 ? 0 : 2;
    case HttpSent::PartOfHead:
      if (now - s.since >= grace) return 1;
      return now - s.sent_at < grace / 10 ? 5 : 3;
    default: return now - s.sent_at >= grace ? 4 : 5;
  }
}

// A newcomer pushes out only a slot ranked below it: one that sent nothing yet ranks as a fresh silent
// slot, a part-head as a fresh part-head, a head as a fresh head, and a whole request above them all.
int newcomer_rank(HttpSent sent) {
  switch (sent) {
    case HttpSent::Nothing: return 2;
    case HttpSent::PartOfHead: return 3;
    case HttpSent::Head: return 5;
    case HttpSent::Request: break;
  }
  return 6;
}

struct HttpServerState final : HttpConnServer, std::enable_shared_from_this<HttpServerState> {
  explicit HttpServerState(asio::io_context& io)
      : io(io), strand(asio::make_strand(io)), acceptor(strand), accept_retry(strand) {}
  asio::io_context& io;
  asio::strand<asio::io_context::executor_type> strand;  // the acceptor's
  tcp::acceptor acceptor;
  asio::steady_timer accept_retry;
  std::function<void(std::optional<std::string>)> on_stopped;
  bool backing_off = false;  // on the acceptor's strand only
  bool refusing = false;     // on the acceptor's strand only
  // Connections waiting for more of their request, those that sent nothing and the others.
  std::deque<std::shared_ptr<AdmissionWait>> silent_waits, sending_waits;  // on the acceptor's strand only
  std::vector<char> peeked;                                                // on the acceptor's strand only
  std::mutex mu;
  std::map<uint64_t, HttpSlot> slots;  // oldest first
  uint64_t next_slot = 1;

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

  // `deadline`: it came back from its wait for more of its request, which ends then.
  void take(tcp::socket socket, std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt) {
    beast::error_code ignored;
    const HttpArrival arrival =
        options.evict_waiting ? peek_arrival(socket, peeked, options.max_head_bytes) : HttpArrival{};
    // A caller that closed before a word takes no slot (a churn of bare connections never pushes one out).
    if (arrival.closed) {
      socket.close(ignored);
      return;
    }
    const auto now = std::chrono::steady_clock::now();
    const auto until = deadline.value_or(now + options.eviction_grace / 10);
    // Where a connection stands is what it sent: one that sent nothing yet waits a moment for its first
    // bytes before it takes a slot, where any sender could push it out before they were read.
    if (options.evict_waiting && !deadline && arrival.sent == HttpSent::Nothing &&
        await_more(socket, arrival.sent, until))
      return;
    const auto peer = socket.remote_endpoint(ignored);
    const uint64_t id = admit(ignored ? std::string() : peer.address().to_string(), arrival.sent);
    // More of its request may be on its way and earn it a slot that what it sent so far cannot take.
    if (id == 0 && options.evict_waiting && now < until && await_more(socket, arrival.sent, until)) return;
    if (id == 0) {
      refuse(socket);
      return;
    }
    refusing = false;
    socket.set_option(tcp::no_delay(true), ignored);
    auto conn = std::make_shared<HttpConn>(std::move(socket), shared_from_this(), id);
    {
      std::lock_guard<std::mutex> g(mu);
      if (auto it = slots.find(id); it != slots.end()) it->second.conn = conn;
    }
    conn->read();
  }

  void refuse(tcp::socket& socket) {
    if (!refusing)
      log::warn(options.log_target, "{}: {} connections open, refusing more", options.log_name,
                *options.max_connections);
    refusing = true;
    beast::error_code ignored;
    socket.close(ignored);
  }

  // Lets a connection that found no slot wait, outside any slot, for more of its request until
  // `deadline`, then judges it again. At most as many wait as there are slots among those that sent
  // nothing, and as many among those that sent some: when more come, the silent one that waited longest
  // ends, or of the others the one that sent least (its oldest), and only for a newcomer that sent as
  // much or more: false when none did, and the newcomer does not wait.
  bool await_more(tcp::socket& socket, HttpSent sent, std::chrono::steady_clock::time_point deadline) {
    auto& waits = sent == HttpSent::Nothing ? silent_waits : sending_waits;
    if (waits.size() >= *options.max_connections) {
      auto least = waits.end();
      for (auto it = waits.begin(); it != waits.end(); ++it) {
        if ((*it)->sent <= sent && (least == waits.end() || (*it)->sent < (*least)->sent)) least = it;
      }
      if (least == waits.end()) return false;
      auto ended = std::move(*least);
      waits.erase(least);
      asio::post(ended->sock.get_executor(), [ended] {
        if (std::exchange(ended->done, true)) return;
        ended->timer.cancel();
        beast::error_code ignored;
        ended->sock.close(ignored);
      });
    }
    auto w = std::make_shared<AdmissionWait>(std::move(socket), sent, deadline);
    waits.push_back(w);
    auto resume = [self = shared_from_this(), w] {
      if (std::exchange(w->done, true)) return;
      w->timer.cancel();
      beast::error_code ignored;
      w->sock.cancel(ignored);
      asio::post(self->acceptor.get_executor(), [self, w] {
        std::erase(w->sent == HttpSent::Nothing ? self->silent_waits : self->sending_waits, w);
        beast::error_code ignored;
        if (self->stopped) return w->sock.close(ignored);
        self->take(std::move(w->sock), w->deadline);
      });
    };
    w->timer.expires_at(deadline);
    w->timer.async_wait([resume](beast::error_code) { resume(); });
    if (sent == HttpSent::Nothing)
      w->sock.async_wait(tcp::socket::wait_read, [resume](beast::error_code) { resume(); });
    return true;
  }

  // A slot for a new connection that has sent `sent`, or 0 when the cap holds it out.
  uint64_t admit(std::string peer, HttpSent sent) {
    std::shared_ptr<HttpConn> evicted;
    uint64_t id = 0;
    {
      std::lock_guard<std::mutex> g(mu);
      if (options.max_connections && slots.size() >= *options.max_connections) {
        auto victim = options.evict_waiting ? eviction_candidate(sent) : slots.end();
        if (victim == slots.end()) return 0;
        evicted = victim->second.conn.lock();
        slots.erase(victim);
      }
      id = next_slot++;
      HttpSlot slot;
      slot.peer = std::move(peer);
      slot.sent = std::min(sent, HttpSent::Head);
      slots.emplace(id, std::move(slot));
    }
    // Outside the lock: the last reference may go here, and the destructor takes the lock.
    if (evicted) asio::post(evicted->stream.get_executor(), [evicted] { evicted->close(); });
    return id;
  }

  // The slot a newcomer that has sent `sent` takes, if any: the lowest ranked of those ranked below it
  // (`slot_rank`), among silent ones past their time from the peer with the most of those, else the
  // oldest. A connection whose whole request came is never given up.
  std::map<uint64_t, HttpSlot>::iterator eviction_candidate(HttpSent sent) {
    const auto now = std::chrono::steady_clock::now();
    std::map<std::string, size_t> silent_by_peer;
    for (const auto& [id, s] : slots) {
      if (s.waiting && s.sent == HttpSent::Nothing) ++silent_by_peer[s.peer];
    }
    auto chosen = slots.end();
    int chosen_rank = newcomer_rank(sent);
    size_t most = 0;
    // Slots are in age order, so the first one met of each rank is its oldest.
    for (auto it = slots.begin(); it != slots.end(); ++it) {
      const HttpSlot& s = it->second;
      if (!s.waiting) continue;
      const int rank = slot_rank(s, now, options.eviction_grace);
      const size_t silent = rank == 0 ? silent_by_peer[s.peer] : 0;
      if (rank < chosen_rank || (rank == 0 && chosen_rank == 0 && silent > most)) {
        chosen = it;
        chosen_rank = rank;
        most = silent;
      }
    }
    return chosen;
  }

  bool set_waiting(uint64_t id, bool waiting, std::optional<HttpSent> sent, bool fresh) override {
    std::lock_guard<std::mutex> g(mu);
    auto it = slots.find(id);
    if (it == slots.end()) return false;
    it->second.waiting = waiting;
    const auto now = std::chrono::steady_clock::now();
    if (fresh) {
      it->second.sent = HttpSent::Nothing;
      it->second.since = it->second.sent_at = now;
    }
    if (sent && *sent > it->second.sent) {
      it->second.sent = *sent;
      it->second.sent_at = now;
    }
    return true;
  }

  void release(uint64_t id) override {
    std::lock_guard<std::mutex> g(mu);
    slots.erase(id);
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
    beast::error_code ignored;
    acceptor.close(ignored);
    accept_retry.cancel();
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
