// One accepted WebSocket on Boost.Beast: the handshake, the bounded ordered send queue, reads and the
// close.
#include "net/ws_accept.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <deque>
#include <memory>
#include <optional>

#include "net/ws_frame_cap.hpp"

namespace morvet::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

namespace {

// How long a connection closed for overflowing its queue may take to get its close frame out
// before the socket is dropped (a client that reads nothing would hold it forever).
constexpr std::chrono::seconds kOverflowCloseDeadline{10};

using ServerWsStream = websocket::stream<WsFrameCapStream<beast::tcp_stream>>;
using MessageBuffer = asio::dynamic_string_buffer<char, std::char_traits<char>, std::allocator<char>>;

class BeastWsServerConnection : public WsServerConnection,
                                public std::enable_shared_from_this<BeastWsServerConnection> {
 public:
  BeastWsServerConnection(beast::tcp_stream stream, const WsLimits& limits)
      : ws_(WsFrameCapStream<beast::tcp_stream>(std::move(stream), limits.max_frame)),
        limits_(limits),
        close_deadline_(ws_.get_executor()) {}

  ServerWsStream& ws() { return ws_; }

  void read(std::function<void(WsFrame)> done) override {
    asio::dispatch(ws_.get_executor(), [self = shared_from_this(), done = std::move(done)]() mutable {
      if (self->closed_) {
        done(WsFrame{WsFrame::Closed, {}});
        return;
      }
      // The message is read into a string of its own and handed over without a copy.
      self->in_.clear();
      self->in_buffer_.emplace(self->in_, self->limits_.max_message);
      self->ws_.async_read(*self->in_buffer_, [self, done = std::move(done)](beast::error_code ec, size_t) {
        self->in_buffer_.reset();
        if (ec) {
          const bool closed = ec == websocket::error::closed || ec == asio::error::eof ||
                              ec == asio::error::operation_aborted || self->closed_;
          done(closed ? WsFrame{WsFrame::Closed, {}} : WsFrame{WsFrame::Error, ec.message()});
          return;
        }
        WsFrame f{self->ws_.got_text() ? WsFrame::Text : WsFrame::Binary, std::move(self->in_)};
        self->in_ = std::string();
        done(std::move(f));
      });
    });
  }

  void send_text(std::string text, std::function<void(bool)> done) override {
    asio::dispatch(ws_.get_executor(),
                   [self = shared_from_this(), text = std::move(text), done = std::move(done)]() mutable {
                     self->enqueue(std::move(text), std::move(done));
                   });
  }

  void post(std::function<void()> task) override { asio::post(ws_.get_executor(), std::move(task)); }

  void close() override {
    asio::dispatch(ws_.get_executor(), [self = shared_from_this()] {
      // A connection closing for its overflow ends by itself, within its deadline.
      if (!self->overflowed_) self->drop();
    });
  }

 private:
  void enqueue(std::string text, std::function<void(bool)> done) {
    if (closed_ || overflowed_) return fail_later(std::move(done));
    if (queued_bytes_ >= limits_.max_queued) {
      fail_later(std::move(done));
      overflow();
      return;
    }
    queued_bytes_ += text.size();
    out_.emplace_back(std::move(text), std::move(done));
    if (!writing_) write_next();
  }

  void fail_later(std::function<void(bool)> done) {
    if (done) asio::post(ws_.get_executor(), [done = std::move(done)] { done(false); });
  }

  std::function<void(bool)> pop_front() {
    auto done = std::move(out_.front().second);
    queued_bytes_ -= out_.front().first.size();
    out_.pop_front();
    return done;
  }

  // The peer reads slower than it is written to: what waits is dropped, the frame being written
  // finishes, then the close goes out with 1008.
  void overflow() {
    overflowed_ = true;
    while (out_.size() > (writing_ ? 1u : 0u)) {
      fail_later(std::move(out_.back().second));
      queued_bytes_ -= out_.back().first.size();
      out_.pop_back();
    }
    close_deadline_.expires_after(kOverflowCloseDeadline);
    close_deadline_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (!ec) self->drop();
    });
    if (!writing_) send_close();
  }

  void send_close() {
    if (close_sent_ || closed_) return;
    close_sent_ = true;
    ws_.async_close(websocket::close_reason(websocket::close_code::policy_error, "outgoing queue full"),
                    [self = shared_from_this()](beast::error_code) { self->drop(); });
  }

  void drop() {
    if (closed_) return;
    closed_ = true;
    close_deadline_.cancel();
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }

  // One frame at a time; a loop, so a long queue failing at once does not deepen the stack.
  void write_next() {
    while (!out_.empty() && closed_) {
      if (auto done = pop_front()) done(false);
    }
    if (out_.empty()) {
      writing_ = false;
      if (overflowed_) send_close();
      return;
    }
    writing_ = true;
    ws_.text(true);
    ws_.async_write(asio::buffer(out_.front().first), [self = shared_from_this()](beast::error_code ec, size_t) {
      if (auto done = self->pop_front()) done(!ec);
      self->write_next();
    });
  }

  ServerWsStream ws_;
  WsLimits limits_;
  std::string in_;
  std::optional<MessageBuffer> in_buffer_;
  std::deque<std::pair<std::string, std::function<void(bool)>>> out_;
  size_t queued_bytes_ = 0;
  asio::steady_timer close_deadline_;
  bool writing_ = false;
  bool overflowed_ = false;
  bool close_sent_ = false;
  bool closed_ = false;
};

}  // namespace

void accept_websocket(beast::tcp_stream stream, beast::http::request<beast::http::string_body> request,
                      WsUpgrade upgrade) {
  beast::get_lowest_layer(stream).expires_never();
  auto conn = std::make_shared<BeastWsServerConnection>(std::move(stream), upgrade.limits);
  conn->ws().read_message_max(upgrade.limits.max_message);
  websocket::stream_base::timeout t{};
  t.handshake_timeout = std::chrono::seconds(30);
  t.idle_timeout = upgrade.limits.idle;
  t.keep_alive_pings = true;
  conn->ws().set_option(t);
  auto req = std::make_shared<beast::http::request<beast::http::string_body>>(std::move(request));
  conn->ws().async_accept(*req, [conn, req, on_open = std::move(upgrade.on_open)](beast::error_code ec) {
    if (ec || !on_open) return;
    on_open(conn);
  });
}

}  // namespace morvet::net
