// One accepted WebSocket on Boost.Beast: the handshake, the ordered send queue, reads and the close.
#include "net/ws_server.hpp"

#include <boost/asio/dispatch.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <deque>
#include <memory>

#include "net/ws_accept.hpp"

namespace morvet::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

namespace {

// The queue, the buffer and both flags have no lock: the public methods move their work onto the
// stream's executor, which must therefore run one handler at a time. Handlers hold
// shared_from_this(), so the object must be owned by a shared_ptr before any of them is called,
// and it lives until its last pending operation ends.
class BeastWsServerConnection : public WsServerConnection, public std::enable_shared_from_this<BeastWsServerConnection> {
 public:
  explicit BeastWsServerConnection(beast::tcp_stream stream) : ws_(std::move(stream)) {}

  websocket::stream<beast::tcp_stream>& ws() { return ws_; }

  void read(std::function<void(WsFrame)> done) override {
    asio::dispatch(ws_.get_executor(), [self = shared_from_this(), done = std::move(done)]() mutable {
      if (self->closed_) {
        done(WsFrame{WsFrame::Closed, {}});
        return;
      }
      self->ws_.async_read(self->buffer_, [self, done = std::move(done)](beast::error_code ec, size_t) {
        if (ec) {
          // An end of stream, an aborted operation and our own close() all count as Closed without
          // a text; other failures become Error with their message.
          const bool closed = ec == websocket::error::closed || ec == asio::error::eof ||
                              ec == asio::error::operation_aborted || self->closed_;
          done(closed ? WsFrame{WsFrame::Closed, {}} : WsFrame{WsFrame::Error, ec.message()});
          return;
        }
        WsFrame f{self->ws_.got_text() ? WsFrame::Text : WsFrame::Binary, beast::buffers_to_string(self->buffer_.data())};
        // The message was copied into the frame above. Without this the next read would append to
        // it and deliver both together.
        self->buffer_.consume(self->buffer_.size());
        done(std::move(f));
      });
    });
  }

  void send_text(std::string text, std::function<void(bool)> done) override {
    asio::dispatch(ws_.get_executor(),
                   [self = shared_from_this(), text = std::move(text), done = std::move(done)]() mutable {
                     self->out_.emplace_back(std::move(text), std::move(done));
                     // While a write is running, its completion picks up the new entry. Beast
                     // allows only one async_write at a time on a stream.
                     if (!self->writing_) self->write_next();
                   });
  }

  void post(std::function<void()> task) override { asio::post(ws_.get_executor(), std::move(task)); }

  void close() override {
    asio::dispatch(ws_.get_executor(), [self = shared_from_this()] {
      if (self->closed_) return;
      // Set before the socket is closed, so that reads and writes finishing with an error find it
      // set, and a second close() returns at once.
      self->closed_ = true;
      beast::error_code ignored;
      beast::get_lowest_layer(self->ws_).socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
      beast::get_lowest_layer(self->ws_).socket().close(ignored);
    });
  }

 private:
  void write_next() {
    if (out_.empty()) {
      writing_ = false;
      return;
    }
    writing_ = true;
    if (closed_) {
      // After a close the queue drains entry by entry, each callback getting false. writing_ stays
      // true meanwhile, so a send made from inside a callback only joins the queue.
      auto done = std::move(out_.front().second);
      out_.pop_front();
      if (done) done(false);
      write_next();
      return;
    }
    ws_.text(true);
    // The buffer points into the front entry, which must stay in the queue until the write
    // completes. Adding to the back of a deque leaves references to its elements valid.
    ws_.async_write(asio::buffer(out_.front().first), [self = shared_from_this()](beast::error_code ec, size_t) {
      auto done = std::move(self->out_.front().second);
      self->out_.pop_front();
      if (done) done(!ec);
      self->write_next();
    });
  }

  websocket::stream<beast::tcp_stream> ws_;
  beast::flat_buffer buffer_;
  std::deque<std::pair<std::string, std::function<void(bool)>>> out_;
  bool writing_ = false;
  bool closed_ = false;
};

}  // namespace

void accept_websocket(beast::tcp_stream stream, beast::http::request<beast::http::string_body> request,
                      WsUpgrade upgrade) {
  // The WebSocket layer runs its own timers, and Beast wants the one of the TCP stream turned off
  // beneath it.
  beast::get_lowest_layer(stream).expires_never();
  auto conn = std::make_shared<BeastWsServerConnection>(std::move(stream));
  conn->ws().read_message_max(upgrade.limits.max_message);
  websocket::stream_base::timeout t{};
  t.handshake_timeout = std::chrono::seconds(30);
  t.idle_timeout = websocket::stream_base::none();
  t.keep_alive_pings = false;
  conn->ws().set_option(t);
  auto req = std::make_shared<beast::http::request<beast::http::string_body>>(std::move(request));
  // The handler holds the request and the connection, keeping both alive during the handshake. If
  // it fails, or there is no on_open, the last reference goes and the connection with it.
  conn->ws().async_accept(*req, [conn, req, on_open = std::move(upgrade.on_open)](beast::error_code ec) {
    if (ec || !on_open) return;
    on_open(conn);
  });
}

}  // namespace morvet::net
