// The Boost.Beast WebSocket client: a connect bounded in time, then one I/O thread per connection that
// runs its reads, writes and close and watches the idle and close limits.
#include "net/ws_client.hpp"

#include <openssl/ssl.h>

#include <cerrno>

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>
#include <type_traits>

#include "core/errno_text.hpp"
#include "core/named_thread.hpp"
#include "core/text_util.hpp"
#include "net/cloexec_socket.hpp"

namespace morvet::net {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

using Clock = std::chrono::steady_clock;

// How often a connect in progress looks whether its owner gave it up.
constexpr std::chrono::milliseconds kAbandonPoll{50};

// Guards g_limits, which connects on several threads may copy while replace_ws_client_limits()
// swaps it.
std::mutex g_limits_mu;
WsClientLimits g_limits;
// stream_truncated is a TLS stream whose TCP connection ended without the closing alert; it counts
// as an end, as a plain eof does.
bool is_end_of_stream(const error_code& ec) {
  return ec == websocket::error::closed || ec == asio::error::eof || ec == ssl::error::stream_truncated;
}

std::string millis_text(std::chrono::milliseconds d) { return std::to_string(d.count()) + " ms"; }

// How often a connection's watch looks at the idle and close limits: often enough to keep them within
// a quarter, never so often that a quiet connection costs CPU.
std::chrono::milliseconds watch_period(const WsClientLimits& limits) {
  // With the defaults the smaller limit is 2000 ms, so the watch fires every 500 ms. A 10 ms limit
  // would give 2 ms and is raised to 5.
  return std::clamp(std::min(limits.idle, limits.close) / 4, std::chrono::milliseconds{5},
                    std::chrono::milliseconds{1000});
}

// Stream is the TCP stream for ws and the TLS stream over it for wss. Callers' threads post work
// to the I/O thread and wait on a promise or on cv_. Handlers capture a plain `this`, which holds
// because the destructor joins that thread before any member goes.
template <class Stream>
class BeastConnection final : public WsConnection {
 public:
  using Ws = websocket::stream<Stream>;

  // Takes over a stream whose handshake is complete, with the io_context it was built on. The
  // thread starts last, so the fields set before it need no lock.
  BeastConnection(std::unique_ptr<asio::io_context> io, std::unique_ptr<ssl::context> tls, std::unique_ptr<Ws> ws,
                  const WsClientLimits& limits)
      : io_(std::move(io)),
        tls_(std::move(tls)),
        ws_(std::move(ws)),
        limits_(limits),
        work_(asio::make_work_guard(*io_)),
        watch_(*io_) {
    ws_->control_callback([this](websocket::frame_type kind, beast::string_view) { on_control(kind); });
    heard_at_ = read_started_at_ = Clock::now();
    // The connect stages ran this context until it stopped, and run() on a stopped context returns
    // at once.
    io_->restart();
    arm_watch();
    auto started = spawn_named_thread("ws-client", [this] { io_->run(); });
    if (!started) throw_errno_error(EAGAIN, started.error());
    thread_ = std::move(*started);
  }

  // Closing the socket aborts the pending operations. With the work guard gone as well, run()
  // returns once their handlers have run, and the join can finish.
  ~BeastConnection() override {
    asio::post(*io_, [this] {
      // A watch handler already queued with success is not undone by cancel(); this flag keeps it
      // from arming the timer again, which would hold up the join.
      stopping_ = true;
      watch_.cancel();
      error_code ec;
      beast::get_lowest_layer(*ws_).socket().close(ec);
    });
    work_.reset();
    thread_.join();
    ws_.reset();
  }

  // Hands over the result of at most one asynchronous read, which outlives a call that times out:
  // if a message comes after read() gave up, it waits in read_data_ and the next call returns it
  // at once. Closed and failed are final, and later calls repeat them.
  Result<std::optional<WsMessage>> read(std::chrono::milliseconds wait) override {
    std::unique_lock<std::mutex> lk(mu_);
    if (read_failed_) return fail(*read_failed_);
    if (read_closed_) return WsMessage{WsMessage::Kind::Closed, {}};
    // Beast allows one read at a time, so a new one starts only when none is running and no result
    // waits. The flag is set here under the lock, not on the I/O thread, so that the next call
    // sees it even before start_read() has run.
    if (!read_pending_ && !read_ready_) {
      read_pending_ = true;
      asio::post(*io_, [this] { start_read(); });
    }
    if (!cv_.wait_for(lk, wait, [&] { return read_ready_; })) return std::optional<WsMessage>{};
    read_ready_ = false;
    if (read_ec_) {
      // A received Close ends the stream normally whatever became of its echo, and so does a read
      // that our own Close frame cut short.
      if (peer_closed_ || close_sent_.load() || (!cut_reason_ && is_end_of_stream(read_ec_))) {
        read_closed_ = true;
        return WsMessage{WsMessage::Kind::Closed, {}};
      }
      // A cut for silence shows up in the read as a mere aborted operation, so the stored reason
      // is given in place of the error's text.
      read_failed_ = cut_reason_ ? *cut_reason_ : read_ec_.message();
      return fail(*read_failed_);
    }
    // Moving the data out is sound because the next read, which overwrites it, starts only from a
    // later call.
    return WsMessage{read_text_ ? WsMessage::Kind::Text : WsMessage::Kind::Binary, std::move(read_data_)};
  }

  Status send_text(std::string_view text) override { return submit(Op::Text, text); }
  Status send_binary(std::string_view bytes) override { return submit(Op::Binary, bytes); }

  // The wait covers the writes queued ahead of the Close as well as the peer's answer. A second
  // close() returns as soon as enqueue() refuses it.
  void close(std::optional<uint16_t> code) override {
    // The promise is shared because this call may give up waiting before the close handler sets
    // it.
    auto done = std::make_shared<std::promise<error_code>>();
    auto fut = done->get_future();
    websocket::close_reason reason;
    if (code) reason = websocket::close_reason(*code);
    asio::post(*io_, [this, done, reason] { enqueue({Op::Close, {}, done, reason}); });
    if (fut.wait_for(limits_.close) != std::future_status::ready) {
      // Posted, since the socket and cut_ belong to the I/O thread. No reason is given:
      // close_sent_ already makes a read cut short here end as Closed.
      asio::post(*io_, [this] { cut(std::nullopt); });
    }
  }

 private:
  enum class Op { Text, Binary, Ping, Close };
  struct Outgoing {
    Op op;
    std::string data;
    std::shared_ptr<std::promise<error_code>> done;  // none for our own pings
    websocket::close_reason reason;
  };

  // On the I/O thread from here on.
  void start_read() {
    reading_ = true;
    read_started_at_ = Clock::now();
    ping_out_ = false;
    ws_->async_read(buffer_, [this](error_code ec, size_t) {
      reading_ = false;
      // heard_at_ is used on the I/O thread alone and needs no lock; the fields below are shared
      // with read().
      heard_at_ = Clock::now();
      std::lock_guard<std::mutex> g(mu_);
      read_ec_ = ec;
      read_text_ = ws_->got_text();
      read_data_ = beast::buffers_to_string(buffer_.data());
      buffer_.consume(buffer_.size());
      read_pending_ = false;
      read_ready_ = true;
      cv_.notify_all();
    });
  }

  // Pings, pongs and Close frames arrive inside a read; each shows the peer alive.
  void on_control(websocket::frame_type kind) {
    // A pong also clears ping_out_, so that a later silence can send a new ping.
    heard_at_ = Clock::now();
    ping_out_ = false;
    if (kind != websocket::frame_type::close) return;
    // The close limit runs from the first Close frame on either side; a later one does not extend
    // it.
    if (!closing_since_) closing_since_ = heard_at_;
    std::lock_guard<std::mutex> g(mu_);
    peer_closed_ = true;
  }

  // One wait per call; on_watch() arms the next, so the watch ends once the connection is cut.
  void arm_watch() {
    watch_.expires_after(watch_period(limits_));
    watch_.async_wait([this](error_code ec) {
      if (!ec && !stopping_) on_watch();
    });
  }

  // A closing handshake the peer does not finish, and a peer silent while we read, end the socket.
  // Silence counts only while a read is pending: a caller busy with a message is no silent peer.
  void on_watch() {
    if (cut_) return;
    const auto now = Clock::now();
    if (closing_since_) {
      if (now - *closing_since_ >= limits_.close) cut(std::nullopt);
    } else if (reading_) {
      // Counts from the later of the last frame and the start of this read. If a caller spends 90
      // s on a message and then reads, the silence starts at 0, not at 90 s.
      const auto silent = now - std::max(heard_at_, read_started_at_);
      if (silent >= limits_.idle) {
        // With the default limit of 60000 ms a ping goes out after 30 s of silence. A pong resets
        // the count; without any frame the cut comes at 60 s.
        cut("no frame from the peer for " + millis_text(limits_.idle));
      } else if (silent >= limits_.idle / 2 && !ping_out_) {
        ping_out_ = true;
        enqueue({Op::Ping, {}, nullptr, {}});
      }
    }
    if (!cut_) arm_watch();
  }

  // Closes the socket once, which ends the pending operations with an error. The first reason
  // stays, as later calls return early.
  void cut(std::optional<std::string> reason) {
    if (cut_) return;
    cut_ = true;
    {
      // The reason is stored before the socket closes, so it is in place when the aborted read
      // wakes the caller.
      std::lock_guard<std::mutex> g(mu_);
      cut_reason_ = std::move(reason);
    }
    error_code ec;
    beast::get_lowest_layer(*ws_).socket().close(ec);
  }

  // Blocks the caller until the write's handler has run. Success means that the frame was handed
  // to the transport, not that the peer has read it.
  Status submit(Op op, std::string_view data) {
    auto done = std::make_shared<std::promise<error_code>>();
    auto fut = done->get_future();
    asio::post(*io_, [this, op, d = std::string(data), done]() mutable { enqueue({op, std::move(d), done, {}}); });
    const error_code ec = fut.get();
    if (ec) return fail(ec.message());
    return {};
  }

  // One write (or ping, or the close) at a time, in order.
  void enqueue(Outgoing out) {
    // Nothing may follow a Close frame. Refused sends get their error here, since their callers
    // are blocked on the promise; a ping has none.
    if (closing_) {
      if (out.done) out.done->set_value(websocket::error::closed);
      return;
    }
    if (out.op == Op::Close) {
      closing_ = true;
      // Set when the Close is queued, before it is written, so that a read ending from now on
      // counts as a normal close.
      close_sent_.store(true);
      if (!closing_since_) closing_since_ = Clock::now();
    }
    queue_.push_back(std::move(out));
    if (!writing_) write_next();
  }

  // Starts the front entry and leaves it in the queue until its handler has run, because the write
  // uses its data in place. Adding to the back of a deque leaves references to its elements valid.
  void write_next() {
    if (queue_.empty()) {
      writing_ = false;
      return;
    }
    writing_ = true;
    Outgoing& front = queue_.front();
    auto finish = [this](error_code ec, size_t = 0) {
      // The result goes out before the entry is popped, and the next write starts after that;
      // Beast allows one write at a time.
      if (queue_.front().done) queue_.front().done->set_value(ec);
      queue_.pop_front();
      write_next();
    };
    if (front.op == Op::Close) {
      ws_->async_close(front.reason, [finish](error_code ec) mutable { finish(ec); });
      return;
    }
    if (front.op == Op::Ping) {
      ws_->async_ping({}, [finish](error_code ec) mutable { finish(ec); });
      return;
    }
    // Sets the type of the next message, so it has to be set anew for each write.
    ws_->text(front.op == Op::Text);
    ws_->async_write(asio::buffer(front.data), finish);
  }

  // The order of these three matters: members are destroyed from last to first, so the stream goes
  // before the TLS context and the io_context it was built on.
  std::unique_ptr<asio::io_context> io_;
  std::unique_ptr<ssl::context> tls_;
  std::unique_ptr<Ws> ws_;
  const WsClientLimits limits_;
  // Keeps run() from returning when no operation is pending.
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  asio::steady_timer watch_;
  ThreadHandle thread_;

  // The read side, shared with the reading caller under mu_.
  std::mutex mu_;
  std::condition_variable cv_;
  bool read_pending_ = false;
  bool read_ready_ = false;
  bool read_closed_ = false;
  bool peer_closed_ = false;
  std::optional<std::string> cut_reason_;
  std::optional<std::string> read_failed_;
  error_code read_ec_;
  bool read_text_ = false;
  std::string read_data_;
  // Used on the I/O thread alone; start_read() copies each message to read_data_ and empties it
  // for the next.
  beast::flat_buffer buffer_;

  // Touched only on the I/O thread.
  std::deque<Outgoing> queue_;
  bool writing_ = false;
  bool closing_ = false;
  bool reading_ = false;
  bool ping_out_ = false;
  bool cut_ = false;
  bool stopping_ = false;
  Clock::time_point heard_at_;
  Clock::time_point read_started_at_;
  std::optional<Clock::time_point> closing_since_;
  // Atomic because read() looks at it from the caller's thread, while enqueue() sets it without
  // mu_.
  std::atomic<bool> close_sent_{false};
};

// Runs the pending stage of a connect on this thread until its handler has run. At the deadline, or
// once the owner gives the attempt up, the socket is shut so that the stage ends at once.
Status run_stage(asio::io_context& io, tcp::socket& socket, const bool& done, Clock::time_point deadline,
                 std::chrono::milliseconds limit, const WsClientOptions& options, const char* stage) {
  while (!done) {
    const auto now = Clock::now();
    std::optional<std::string> why;
    if (options.abandoned && options.abandoned()) {
      why = "connection attempt abandoned";
    } else if (now >= deadline) {
      why = std::string(stage) + " timed out after " + millis_text(limit);
    }
    if (why) {
      error_code ec;
      socket.close(ec);
      io.restart();
      // The handler refers to locals of establish(), so it has to run before this returns and they
      // go out of scope.
      io.run();
      return fail(*why);
    }
    // run_for() leaves the context stopped when it runs out of work, and a stopped context would
    // not run the next slice.
    io.restart();
    // Slices of at most 50 ms let abandoned() be asked again, and the last one is shortened to end
    // at the deadline.
    io.run_for(std::min<Clock::duration>(kAbandonPoll, deadline - now));
  }
  return {};
}

// TCP connect, TLS for wss, then the WebSocket handshake with the extra headers.
template <class Stream>
Status establish(asio::io_context& io, websocket::stream<Stream>& ws, const WsEndpoint& ep,
                 const tcp::resolver::results_type& addresses, const WsHeaders& headers,
                 const WsClientOptions& options, const WsClientLimits& limits) {
  tcp::socket& socket = beast::get_lowest_layer(ws).socket();
  bool done = false;
  error_code ec;
  auto on_done = [&](error_code e) {
    ec = e;
    done = true;
  };
  async_connect_cloexec(socket, addresses, on_done);
  if (auto st = run_stage(io, socket, done, Clock::now() + limits.connect, limits.connect, options, "connect"); !st) {
    return st;
  }
  if (ec) return fail(ec.message());
  // One deadline for both handshakes: if TLS takes 7 of 10 seconds, the WebSocket handshake has 3
  // left.
  const auto handshake_end = Clock::now() + limits.handshake;
  if constexpr (!std::is_same_v<Stream, beast::tcp_stream>) {
    done = false;
    ws.next_layer().async_handshake(ssl::stream_base::client, on_done);
    if (auto st = run_stage(io, socket, done, handshake_end, limits.handshake, options, "TLS handshake"); !st) {
      return st;
    }
    if (ec) return fail(ec.message());
  }
  ws.read_message_max(options.max_message_bytes);
  // The headers are copied because the stream keeps the decorator after this call. set() replaces
  // a field of the same name, so the last of two equal names is the one sent.
  ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
    for (const auto& [name, value] : headers) req.set(name, value);
  }));
  const bool default_port = ep.port == (ep.tls ? "443" : "80");
  const std::string host_header = default_port ? ep.host : ep.host + ":" + ep.port;
  done = false;
  ws.async_handshake(host_header, ep.target, on_done);
  if (auto st = run_stage(io, socket, done, handshake_end, limits.handshake, options, "WebSocket handshake"); !st) {
    return st;
  }
  if (ec) return fail(ec.message());
  return {};
}

Result<tcp::resolver::results_type> resolve(asio::io_context& io, const WsEndpoint& ep) {
  tcp::resolver resolver(io);
  error_code ec;
  auto results = resolver.resolve(ep.host, ep.port, ec);
  if (ec) return fail(ec.message());
  return results;
}

}  // namespace

WsClientLimits ws_client_limits() {
  std::lock_guard<std::mutex> g(g_limits_mu);
  return g_limits;
}

WsClientLimits replace_ws_client_limits(const WsClientLimits& limits) {
  std::lock_guard<std::mutex> g(g_limits_mu);
  // Open connections keep the copy they were made with; the new limits apply to later connects.
  return std::exchange(g_limits, limits);
}

Status check_header_value(std::string_view value) {
  // Read as unsigned, bytes from 0x80 up pass; as signed characters they would be negative and be
  // refused as control characters. An empty value is valid.
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return fail("invalid HTTP header value");
  }
  return {};
}

Result<WsEndpoint> parse_ws_url(std::string_view url) {
  auto u = boost::urls::parse_uri(url);
  if (!u) return fail(u.error().message());
  // Schemes ignore case, so "WSS" is accepted as wss.
  const std::string scheme = ascii_lower(std::string(u->scheme()));
  if (scheme != "ws" && scheme != "wss") return fail("URL scheme is not ws or wss");
  if (!u->has_authority() || u->host().empty()) return fail("URL has no host");
  WsEndpoint ep;
  ep.tls = scheme == "wss";
  // An IPv6 host is stored without its brackets, as the resolver and the address check in
  // ws_connect() expect it.
  ep.host = u->host_type() == boost::urls::host_type::ipv6 ? std::string(u->encoded_host_address())
                                                          : std::string(u->host());
  ep.port = u->has_port() ? std::string(u->port()) : std::string(ep.tls ? "443" : "80");
  ep.target = std::string(u->encoded_path());
  // An empty path becomes "/" before the query is added: no path with the query x=1 gives "/?x=1".
  // A fragment is not sent.
  if (ep.target.empty()) ep.target = "/";
  if (u->has_query()) ep.target += "?" + std::string(u->encoded_query());
  return ep;
}

Result<std::unique_ptr<WsConnection>> ws_connect(const WsEndpoint& ep, const WsHeaders& headers,
                                                 const WsClientOptions& options) {
  try {
    // Taken once, so that a replacement of the defaults during the connect does not mix two sets
    // of limits.
    const WsClientLimits limits = options.limits.value_or(ws_client_limits());
    auto io = std::make_unique<asio::io_context>(1);
    auto addresses = resolve(*io, ep);
    if (!addresses) return fail(addresses.error());
    error_code ec;
    if (!ep.tls) {
      using Conn = BeastConnection<beast::tcp_stream>;
      auto ws = std::make_unique<Conn::Ws>(*io);
      if (auto st = establish(*io, *ws, ep, *addresses, headers, options, limits); !st) return fail(st.error());
      return std::unique_ptr<WsConnection>(std::make_unique<Conn>(std::move(io), nullptr, std::move(ws), limits));
    }
    auto tls = std::make_unique<ssl::context>(ssl::context::tls_client);
    tls->set_verify_mode(ssl::verify_peer);
    // A given file takes the place of the system's store; the two are not combined.
    if (options.ca_file.empty()) {
      tls->set_default_verify_paths(ec);
    } else {
      tls->load_verify_file(options.ca_file, ec);
    }
    if (ec) return fail("trust store: " + ec.message());
    using Conn = BeastConnection<beast::ssl_stream<beast::tcp_stream>>;
    auto ws = std::make_unique<Conn::Ws>(*io, *tls);
    auto& tls_stream = ws->next_layer();
    // Server name indication carries names only, never address literals.
    error_code addr_ec;
    (void)asio::ip::make_address(ep.host, addr_ec);
    // An error from make_address means that the host is a name and not an address, and so is to be
    // sent.
    if (addr_ec && !SSL_set_tlsext_host_name(tls_stream.native_handle(), ep.host.c_str())) {
      return fail("TLS server name could not be set");
    }
    // verify_peer checks the certificate chain; this callback also ties the certificate to the
    // host asked for. Both have to be set before establish() runs the TLS handshake.
    tls_stream.set_verify_callback(ssl::host_name_verification(ep.host));
    if (auto st = establish(*io, *ws, ep, *addresses, headers, options, limits); !st) return fail(st.error());
    return std::unique_ptr<WsConnection>(
        std::make_unique<Conn>(std::move(io), std::move(tls), std::move(ws), limits));
  } catch (const std::exception& e) {
    // Libraries and the connection's constructor may throw; callers get such errors as an ordinary
    // failure.
    return fail(e.what());
  }
}

}  // namespace morvet::net
