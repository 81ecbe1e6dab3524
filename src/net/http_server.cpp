// The HTTP/1.1 server on Boost.Beast: listener, connection slots, capped and timed reads on strands of
// the shared runtime, the handler's whole, raw and streamed answers, the hand-over of WebSocket
// upgrades and the one-shot stop.
#include "net/http_server.hpp"

#include <algorithm>
#include <atomic>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <cerrno>
#include <cstdlib>
#include <deque>
#include <future>
#include <map>
#include <mutex>

#include <sys/ioctl.h>
#include <sys/socket.h>

#include "core/logging.hpp"
#include "core/text_util.hpp"
#include "net/cloexec_socket.hpp"
#include "net/event_loop.hpp"
#include "net/file_send.hpp"
#include "net/runtime.hpp"
#include "net/ws_accept.hpp"

namespace morvet::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

std::optional<std::string> HttpRequest::header(std::string_view lower_name) const {
  for (const auto& [k, v] : headers) {
    if (beast::iequals(k, lower_name)) return v;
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

bool HttpBodyStream::write(std::string chunk) {
  std::unique_lock lock(mu_);
  room_.wait(lock, [&] { return end_ != End::Open || queued_ < max_queued_; });
  if (end_ != End::Open) return false;
  if (chunk.empty()) return true;
  queued_ += chunk.size();
  queue_.push_back(std::move(chunk));
  hand_over(lock);
  return true;
}

bool HttpBodyStream::finish() {
  std::unique_lock lock(mu_);
  if (end_ != End::Open) return end_ == End::Last;
  end_ = End::Last;
  room_.notify_all();
  hand_over(lock);
  return true;
}

void HttpBodyStream::abandon() {
  std::unique_lock lock(mu_);
  if (end_ != End::Open) return;
  end_ = End::Cut;
  room_.notify_all();
  hand_over(lock);
}

void HttpBodyStream::next(std::function<void(Piece)> ready) {
  std::unique_lock lock(mu_);
  waiting_ = std::move(ready);
  hand_over(lock);
}

void HttpBodyStream::gone() {
  std::lock_guard lock(mu_);
  end_ = End::Gone;
  queue_.clear();
  queued_ = 0;
  waiting_ = nullptr;
  room_.notify_all();
}

// Gives the waiting sender everything queued, or the end; the call runs outside the lock.
void HttpBodyStream::hand_over(std::unique_lock<std::mutex>& lock) {
  if (!waiting_) return;
  Piece piece;
  if (!queue_.empty()) {
    for (auto& c : queue_) piece.data += c;
    queue_.clear();
    queued_ = 0;
    room_.notify_all();
  } else if (end_ == End::Last) {
    piece.kind = Piece::Last;
  } else if (end_ == End::Cut) {
    piece.kind = Piece::Cut;
  } else {
    return;
  }
  auto ready = std::exchange(waiting_, nullptr);
  lock.unlock();
  ready(std::move(piece));
  lock.lock();
}

namespace {

struct HttpServerState;

// What the client may still send after a refusal is read away for this long, up to this much, so that
// it sees the answer rather than a reset connection.
constexpr std::chrono::seconds kDrainTime{2};
// The longest a stop waits for the event threads to close the listener.
constexpr std::chrono::seconds kCloseWait{2};
constexpr size_t kDrainBytes = 64 * 1024 * 1024;

struct HttpConn : std::enable_shared_from_this<HttpConn> {
  HttpConn(tcp::socket s, std::shared_ptr<HttpServerState> srv, uint64_t slot_id);
  ~HttpConn();
  beast::tcp_stream stream;
  std::shared_ptr<HttpServerState> server;
  const uint64_t slot;
  beast::flat_buffer buffer;
  std::optional<http::request_parser<http::string_body>> parser;
  http::request<http::string_body> req;
  std::string raw;        // a raw answer or a chunk being written
  bool idle = false;      // waiting for the next request (strand only)
  bool detached = false;  // handed over to a WebSocket
  bool answered_once = false;

  void read();
  void read_head(std::chrono::steady_clock::time_point started);
  std::optional<std::chrono::steady_clock::time_point> head_deadline(
      std::chrono::steady_clock::time_point started) const;
  void read_body(std::chrono::steady_clock::time_point started);
  void read_failed(beast::error_code ec);
  void handle();
  void finish(HttpReply reply);
  void write(HttpResponse response);
  void write_raw(std::string bytes);
  void write_stream(HttpResponse head, std::shared_ptr<HttpBodyStream> body);
  void send_pieces(std::shared_ptr<HttpBodyStream> body, bool keep);
  void send_piece(HttpBodyStream::Piece piece, std::shared_ptr<HttpBodyStream> body, bool keep);
  void drain();
  void drain_more(std::shared_ptr<std::vector<char>> sink, size_t total);
  void expire_write();
  void answered(beast::error_code ec, bool keep);
  void close() {
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream.socket().close(ignored);
  }
  void close_if_idle() {
    if (idle && !detached) close();
  }
};

// How much of its request a connection has sent: nothing, part of its head, its whole head, or (seen
// in a newcomer before it takes a slot) its whole request.
enum class HttpSent { Nothing, PartOfHead, Head, Request };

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

struct HttpServerState : std::enable_shared_from_this<HttpServerState> {
  explicit HttpServerState(asio::io_context& io)
      : io(io), strand(asio::make_strand(io)), acceptor(strand), accept_retry(strand) {}
  asio::io_context& io;
  asio::strand<asio::io_context::executor_type> strand;  // the acceptor's
  tcp::acceptor acceptor;
  asio::steady_timer accept_retry;
  HttpHandler handler;
  HttpServerOptions options;
  std::function<void(std::optional<std::string>)> on_stopped;
  std::atomic<bool> stopped{false};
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

  // False when the slot went to a newer connection meanwhile. `fresh`: a new request begins (after an
  // answer), so what it sent starts again from nothing.
  bool set_waiting(uint64_t id, bool waiting, std::optional<HttpSent> sent = std::nullopt, bool fresh = false) {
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

  void release(uint64_t id) {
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

HttpConn::HttpConn(tcp::socket s, std::shared_ptr<HttpServerState> srv, uint64_t slot_id)
    : stream(std::move(s)), server(std::move(srv)), slot(slot_id) {}

HttpConn::~HttpConn() { server->release(slot); }

bool is_websocket_upgrade(const http::request<http::string_body>& req) {
  if (!beast::websocket::is_upgrade(req)) return false;
  if (trim_unicode(std::string_view(req[http::field::sec_websocket_version])) != "13") return false;
  return !req[http::field::sec_websocket_key].empty();
}

// When the head of a request begun at `started` must be in.
std::optional<std::chrono::steady_clock::time_point> HttpConn::head_deadline(
    std::chrono::steady_clock::time_point started) const {
  const auto& o = server->options;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (o.head_timeout) {
    deadline = started + *o.head_timeout;
  } else if (o.idle_timeout) {
    deadline = started + *o.idle_timeout;
  }
  if (o.request_timeout && (!deadline || started + *o.request_timeout < *deadline))
    deadline = started + *o.request_timeout;
  return deadline;
}

void HttpConn::read() {
  req = {};
  idle = true;
  if (server->stopped || !server->set_waiting(slot, true, std::nullopt, std::exchange(answered_once, true))) {
    close();
    return;
  }
  const auto& o = server->options;
  const bool both = o.idle_timeout && o.head_timeout;
  if (buffer.size() > 0 || !(both || o.evict_waiting)) return read_head(std::chrono::steady_clock::now());
  // Both limits: the quiet time before a request is the idle limit's, its head the head limit's. With
  // eviction, the first bytes tell the slots that this connection has begun to send.
  const auto started = std::chrono::steady_clock::now();
  if (both) {
    stream.expires_after(*o.idle_timeout);
  } else if (const auto deadline = head_deadline(started)) {
    stream.expires_at(*deadline);
  } else {
    stream.expires_never();
  }
  stream.async_read_some(buffer.prepare(4096),
                         [self = shared_from_this(), started, both](beast::error_code ec, size_t n) {
                           if (ec) return;
                           self->buffer.commit(n);
                           if (!self->server->set_waiting(self->slot, true, HttpSent::PartOfHead)) return self->close();
                           self->read_head(both ? std::chrono::steady_clock::now() : started);
                         });
}

void HttpConn::read_head(std::chrono::steady_clock::time_point started) {
  const auto& o = server->options;
  parser.emplace();
  parser->header_limit(static_cast<std::uint32_t>(std::min<size_t>(o.max_head_bytes, UINT32_MAX)));
  parser->body_limit(o.max_body_bytes);
  if (const auto deadline = head_deadline(started)) stream.expires_at(*deadline);
  http::async_read_header(stream, buffer, *parser, [self = shared_from_this(), started](beast::error_code ec, size_t) {
    if (ec) return self->read_failed(ec);
    if (!self->server->set_waiting(self->slot, true, HttpSent::Head)) return self->close();
    const auto& head = self->parser->get();
    if (self->parser->is_done() || !beast::iequals(head[http::field::expect], "100-continue"))
      return self->read_body(started);
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    asio::async_write(self->stream, asio::buffer(kContinue), [self, started](beast::error_code wec, size_t) {
      if (wec) return self->read_failed(wec);
      self->read_body(started);
    });
  });
}

void HttpConn::read_body(std::chrono::steady_clock::time_point started) {
  // Without a request limit the head's deadline, if any, goes on to cover the body.
  const auto& o = server->options;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (o.request_timeout) deadline = started + *o.request_timeout;
  if (o.min_body_bytes_per_second && *o.min_body_bytes_per_second > 0) {
    const uint64_t length = parser->content_length().value_or(o.max_body_bytes);
    const auto at_rate = std::chrono::milliseconds(length * 1000 / *o.min_body_bytes_per_second);
    const auto by_rate = std::chrono::steady_clock::now() + o.body_grace + at_rate;
    if (!deadline || by_rate < *deadline) deadline = by_rate;
  }
  if (deadline) stream.expires_at(*deadline);
  http::async_read(stream, buffer, *parser, [self = shared_from_this()](beast::error_code ec, size_t) {
    if (ec) return self->read_failed(ec);
    self->idle = false;
    self->stream.expires_never();
    if (!self->server->set_waiting(self->slot, false)) return self->close();
    self->req = self->parser->release();
    self->handle();
  });
}

void HttpConn::read_failed(beast::error_code ec) {
  idle = false;
  stream.expires_never();
  // A head over its cap is dropped unanswered: nothing of it is known to answer.
  const bool too_large = ec == http::error::body_limit;
  const auto& refuse = server->options.on_read_failure;
  if (!refuse || !(too_large || parser->is_header_done())) return;
  auto answer = refuse(HttpReadFailure{too_large, ec.message()});
  if (!answer) return;
  if (parser->is_header_done()) req = parser->release();
  req.keep_alive(false);
  if (!server->set_waiting(slot, false)) return close();
  auto res = std::make_shared<http::response<http::string_body>>(static_cast<http::status>(answer->status), 11);
  for (auto& [k, v] : answer->headers) res->insert(k, v);
  res->body() = std::move(answer->body);
  res->keep_alive(false);
  res->prepare_payload();
  expire_write();
  http::async_write(stream, *res, [self = shared_from_this(), res](beast::error_code wec, size_t) {
    if (wec) return self->close();
    self->drain();
  });
}

// Reads away what the client still sends, holding none of it, then closes.
void HttpConn::drain() {
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream.expires_after(kDrainTime);
  drain_more(std::make_shared<std::vector<char>>(64 * 1024), 0);
}

void HttpConn::drain_more(std::shared_ptr<std::vector<char>> sink, size_t total) {
  stream.async_read_some(asio::buffer(*sink), [self = shared_from_this(), sink, total](beast::error_code ec, size_t n) {
    if (ec || total + n >= kDrainBytes) return self->close();
    self->drain_more(sink, total + n);
  });
}

void HttpConn::expire_write() {
  if (server->options.write_timeout) {
    stream.expires_after(*server->options.write_timeout);
  } else {
    stream.expires_never();
  }
}

void HttpConn::handle() {
  HttpRequest r;
  r.method = std::string(req.method_string());
  r.target = std::string(req.target());
  const size_t q = r.target.find('?');
  r.path = r.target.substr(0, q);
  if (q != std::string::npos) r.query = r.target.substr(q + 1);
  for (const auto& f : req) {
    std::string name(f.name_string());
    r.headers.emplace_back(server->options.header_names_as_sent ? std::move(name) : ascii_lower(name),
                           std::string(f.value()));
  }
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
  if (reply.response.stream) {
    auto body = std::move(reply.response.stream);
    return write_stream(std::move(reply.response), std::move(body));
  }
  if (reply.response.raw) return write_raw(std::move(*reply.response.raw));
  write(std::move(reply.response));
}

void HttpConn::write_raw(std::string bytes) {
  if (bytes.empty()) return close();
  raw = std::move(bytes);
  expire_write();
  // async_write repeats partial writes until every byte is out.
  asio::async_write(stream, asio::buffer(raw),
                    [self = shared_from_this()](beast::error_code, size_t) { self->close(); });
}

void HttpConn::write_stream(HttpResponse head, std::shared_ptr<HttpBodyStream> body) {
  const bool keep = req.keep_alive() && !server->stopped;
  auto res = std::make_shared<http::response<http::empty_body>>(static_cast<http::status>(head.status), req.version());
  for (auto& [k, v] : head.headers) {
    if (ascii_lower(k) != "content-length") res->insert(k, v);
  }
  res->chunked(true);
  res->keep_alive(keep);
  auto sr = std::make_shared<http::response_serializer<http::empty_body>>(*res);
  expire_write();
  http::async_write_header(stream, *sr, [self = shared_from_this(), res, sr, body, keep](beast::error_code ec, size_t) {
    if (ec) {
      body->gone();
      return self->close();
    }
    self->send_pieces(body, keep);
  });
}

// Sends what the producer has queued, a piece at a time, until its body ends.
void HttpConn::send_pieces(std::shared_ptr<HttpBodyStream> body, bool keep) {
  stream.expires_never();
  body->next([self = shared_from_this(), body, keep](HttpBodyStream::Piece piece) {
    asio::post(self->stream.get_executor(), [self, body, keep, piece = std::move(piece)]() mutable {
      self->send_piece(std::move(piece), std::move(body), keep);
    });
  });
}

void HttpConn::send_piece(HttpBodyStream::Piece piece, std::shared_ptr<HttpBodyStream> body, bool keep) {
  if (piece.kind == HttpBodyStream::Piece::Cut) return close();
  expire_write();
  if (piece.kind == HttpBodyStream::Piece::Last) {
    return asio::async_write(
        stream, http::make_chunk_last(),
        [self = shared_from_this(), keep](beast::error_code ec, size_t) { self->answered(ec, keep); });
  }
  raw = std::move(piece.data);
  asio::async_write(stream, http::make_chunk(asio::buffer(raw)),
                    [self = shared_from_this(), body, keep](beast::error_code ec, size_t) {
                      if (ec) {
                        body->gone();
                        return self->close();
                      }
                      self->send_pieces(body, keep);
                    });
}

// An answer is out: the connection reads the next request, or ends its sending side after a failed
// write, a last answer or a stop.
void HttpConn::answered(beast::error_code ec, bool keep) {
  if (ec || !keep || server->stopped) {
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    return;
  }
  stream.expires_never();
  read();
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
  auto after = [self = shared_from_this(), res, keep](beast::error_code ec, size_t) { self->answered(ec, keep); };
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
