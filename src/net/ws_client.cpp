// The Boost.Beast WebSocket client: one I/O thread per connection runs its reads, writes and close.
#include "net/ws_client.hpp"

#include <openssl/ssl.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "core/text_util.hpp"

namespace morvet::net {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

constexpr std::chrono::seconds kCloseWait{2};

bool is_end_of_stream(const error_code& ec) {
  return ec == websocket::error::closed || ec == asio::error::eof || ec == ssl::error::stream_truncated;
}

template <class Stream>
class BeastConnection final : public WsConnection {
 public:
  using Ws = websocket::stream<Stream>;

  BeastConnection(std::unique_ptr<asio::io_context> io, std::unique_ptr<ssl::context> tls, std::unique_ptr<Ws> ws)
      : io_(std::move(io)), tls_(std::move(tls)), ws_(std::move(ws)), work_(asio::make_work_guard(*io_)) {
    thread_ = std::thread([this] { io_->run(); });
  }

  ~BeastConnection() override {
    asio::post(*io_, [this] {
      error_code ec;
      beast::get_lowest_layer(*ws_).socket().close(ec);
    });
    work_.reset();
    thread_.join();
    ws_.reset();
  }

  Result<std::optional<WsMessage>> read(std::chrono::milliseconds wait) override {
    std::unique_lock<std::mutex> lk(mu_);
    if (read_failed_) return fail(*read_failed_);
    if (read_closed_) return WsMessage{WsMessage::Kind::Closed, {}};
    if (!read_pending_ && !read_ready_) {
      read_pending_ = true;
      asio::post(*io_, [this] { start_read(); });
    }
    if (!cv_.wait_for(lk, wait, [&] { return read_ready_; })) return std::optional<WsMessage>{};
    read_ready_ = false;
    if (read_ec_) {
      // A read that our own Close frame cut short ends the stream like the peer's Close.
      if (is_end_of_stream(read_ec_) || close_sent_.load()) {
        read_closed_ = true;
        return WsMessage{WsMessage::Kind::Closed, {}};
      }
      read_failed_ = read_ec_.message();
      return fail(*read_failed_);
    }
    return WsMessage{read_text_ ? WsMessage::Kind::Text : WsMessage::Kind::Binary, std::move(read_data_)};
  }

  Status send_text(std::string_view text) override { return submit(Op::Text, text); }
  Status send_binary(std::string_view bytes) override { return submit(Op::Binary, bytes); }

  void close() override {
    auto done = std::make_shared<std::promise<error_code>>();
    auto fut = done->get_future();
    asio::post(*io_, [this, done] { enqueue({Op::Close, {}, done}); });
    if (fut.wait_for(kCloseWait) != std::future_status::ready) {
      asio::post(*io_, [this] {
        error_code ec;
        beast::get_lowest_layer(*ws_).socket().close(ec);
      });
    }
  }

 private:
  enum class Op { Text, Binary, Close };
  struct Outgoing {
    Op op;
    std::string data;
    std::shared_ptr<std::promise<error_code>> done;
  };

  // On the I/O thread.
  void start_read() {
    ws_->async_read(buffer_, [this](error_code ec, size_t) {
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

  Status submit(Op op, std::string_view data) {
    auto done = std::make_shared<std::promise<error_code>>();
    auto fut = done->get_future();
    asio::post(*io_, [this, op, d = std::string(data), done]() mutable { enqueue({op, std::move(d), done}); });
    const error_code ec = fut.get();
    if (ec) return fail(ec.message());
    return {};
  }

  // On the I/O thread: one write (or the close) at a time, in order.
  void enqueue(Outgoing out) {
    if (closing_) {
      out.done->set_value(websocket::error::closed);
      return;
    }
    if (out.op == Op::Close) {
      closing_ = true;
      close_sent_.store(true);
    }
    queue_.push_back(std::move(out));
    if (!writing_) write_next();
  }

  void write_next() {
    if (queue_.empty()) {
      writing_ = false;
      return;
    }
    writing_ = true;
    Outgoing& front = queue_.front();
    auto finish = [this](error_code ec, size_t = 0) {
      queue_.front().done->set_value(ec);
      queue_.pop_front();
      write_next();
    };
    if (front.op == Op::Close) {
      ws_->async_close(websocket::close_reason{}, [finish](error_code ec) mutable { finish(ec); });
      return;
    }
    ws_->text(front.op == Op::Text);
    ws_->async_write(asio::buffer(front.data), finish);
  }

  std::unique_ptr<asio::io_context> io_;
  std::unique_ptr<ssl::context> tls_;
  std::unique_ptr<Ws> ws_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;

  // The read side, shared with the reading caller under mu_.
  std::mutex mu_;
  std::condition_variable cv_;
  bool read_pending_ = false;
  bool read_ready_ = false;
  bool read_closed_ = false;
  std::optional<std::string> read_failed_;
  error_code read_ec_;
  bool read_text_ = false;
  std::string read_data_;
  beast::flat_buffer buffer_;

  // The write side, touched only on the I/O thread.
  std::deque<Outgoing> queue_;
  bool writing_ = false;
  bool closing_ = false;
  std::atomic<bool> close_sent_{false};
};

template <class Ws>
Status websocket_handshake(Ws& ws, const WsEndpoint& ep, const WsHeaders& headers, const WsClientOptions& options) {
  ws.read_message_max(options.max_message_bytes);
  ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
    for (const auto& [name, value] : headers) req.set(name, value);
  }));
  const bool default_port = ep.port == (ep.tls ? "443" : "80");
  const std::string host_header = default_port ? ep.host : ep.host + ":" + ep.port;
  error_code ec;
  ws.handshake(host_header, ep.target, ec);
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

Status check_header_value(std::string_view value) {
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return fail("invalid HTTP header value");
  }
  return {};
}

Result<WsEndpoint> parse_ws_url(std::string_view url) {
  auto u = boost::urls::parse_uri(url);
  if (!u) return fail(u.error().message());
  const std::string scheme = ascii_lower(std::string(u->scheme()));
  if (scheme != "ws" && scheme != "wss") return fail("URL scheme is not ws or wss");
  if (!u->has_authority() || u->host().empty()) return fail("URL has no host");
  WsEndpoint ep;
  ep.tls = scheme == "wss";
  ep.host = u->host_type() == boost::urls::host_type::ipv6 ? std::string(u->encoded_host_address())
                                                          : std::string(u->host());
  ep.port = u->has_port() ? std::string(u->port()) : std::string(ep.tls ? "443" : "80");
  ep.target = std::string(u->encoded_path());
  if (ep.target.empty()) ep.target = "/";
  if (u->has_query()) ep.target += "?" + std::string(u->encoded_query());
  return ep;
}

Result<std::unique_ptr<WsConnection>> ws_connect(const WsEndpoint& ep, const WsHeaders& headers,
                                                 const WsClientOptions& options) {
  try {
    auto io = std::make_unique<asio::io_context>(1);
    auto addresses = resolve(*io, ep);
    if (!addresses) return fail(addresses.error());
    error_code ec;
    if (!ep.tls) {
      using Conn = BeastConnection<beast::tcp_stream>;
      auto ws = std::make_unique<Conn::Ws>(*io);
      asio::connect(beast::get_lowest_layer(*ws).socket(), *addresses, ec);
      if (ec) return fail(ec.message());
      if (auto st = websocket_handshake(*ws, ep, headers, options); !st) return fail(st.error());
      return std::unique_ptr<WsConnection>(std::make_unique<Conn>(std::move(io), nullptr, std::move(ws)));
    }
    auto tls = std::make_unique<ssl::context>(ssl::context::tls_client);
    tls->set_verify_mode(ssl::verify_peer);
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
    if (addr_ec && !SSL_set_tlsext_host_name(tls_stream.native_handle(), ep.host.c_str())) {
      return fail("TLS server name could not be set");
    }
    tls_stream.set_verify_callback(ssl::host_name_verification(ep.host));
    asio::connect(beast::get_lowest_layer(*ws).socket(), *addresses, ec);
    if (ec) return fail(ec.message());
    tls_stream.handshake(ssl::stream_base::client, ec);
    if (ec) return fail(ec.message());
    if (auto st = websocket_handshake(*ws, ep, headers, options); !st) return fail(st.error());
    return std::unique_ptr<WsConnection>(std::make_unique<Conn>(std::move(io), std::move(tls), std::move(ws)));
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

}  // namespace morvet::net
