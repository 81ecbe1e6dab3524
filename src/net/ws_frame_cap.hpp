// A stream layer under the server's WebSocket that watches the heads of incoming frames and fails the
// read of one that announces a payload over the limit (Beast itself caps only whole messages).
#pragma once
#include <algorithm>
#include <array>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <cstddef>
#include <cstdint>
#include <utility>

namespace morvet::net {

// Follows the byte stream of client frames: a head, its payload, the next head. Payload bytes are
// counted, not kept.
class WsFrameHeadScanner {
 public:
  explicit WsFrameHeadScanner(uint64_t max_payload) : max_payload_(max_payload) {}

  // False once a frame head announces more than the limit.
  bool feed(const unsigned char* p, size_t n) {
    while (n > 0) {
      if (payload_left_ > 0) {
        const size_t k = static_cast<size_t>(std::min<uint64_t>(n, payload_left_));
        p += k;
        n -= k;
        payload_left_ -= k;
        continue;
      }
      head_[head_len_++] = *p++;
      --n;
      if (head_len_ < 2 || head_len_ < head_size()) continue;
      const uint64_t length = payload_length();
      head_len_ = 0;
      if (length > max_payload_) return false;
      payload_left_ = length;
    }
    return true;
  }

 private:
  size_t head_size() const {
    const unsigned len7 = head_[1] & 0x7f;
    const size_t extended = len7 == 126 ? 2 : len7 == 127 ? 8 : 0;
    const size_t mask = (head_[1] & 0x80) ? 4 : 0;
    return 2 + extended + mask;
  }

  uint64_t payload_length() const {
    const unsigned len7 = head_[1] & 0x7f;
    if (len7 < 126) return len7;
    const size_t bytes = len7 == 126 ? 2 : 8;
    uint64_t v = 0;
    for (size_t i = 0; i < bytes; ++i) v = (v << 8) | head_[2 + i];
    return v;
  }

  uint64_t max_payload_;
  uint64_t payload_left_ = 0;
  std::array<unsigned char, 14> head_{};
  size_t head_len_ = 0;
};

// Reads pass through `Next` and the scanner; writes go straight to `Next`.
template <class Next>
class WsFrameCapStream {
 public:
  using executor_type = typename Next::executor_type;
  using next_layer_type = Next;

  WsFrameCapStream(Next next, uint64_t max_frame) : next_(std::move(next)), scanner_(max_frame) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }
  Next& next_layer() noexcept { return next_; }
  const Next& next_layer() const noexcept { return next_; }

  template <class Buffers, class Handler>
  auto async_read_some(const Buffers& buffers, Handler&& handler) {
    return boost::asio::async_initiate<Handler, void(boost::beast::error_code, size_t)>(
        [this](auto done, const Buffers& b) {
          auto ex = boost::asio::get_associated_executor(done, get_executor());
          next_.async_read_some(b, boost::asio::bind_executor(ex, [this, b, done = std::move(done)](
                                                                      boost::beast::error_code ec, size_t n) mutable {
            if (!ec && !scan(b, n)) ec = boost::beast::websocket::error::message_too_big;
            std::move(done)(ec, n);
          }));
        },
        handler, buffers);
  }

  template <class Buffers, class Handler>
  auto async_write_some(const Buffers& buffers, Handler&& handler) {
    return next_.async_write_some(buffers, std::forward<Handler>(handler));
  }

 private:
  template <class Buffers>
  bool scan(const Buffers& buffers, size_t n) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers); n > 0 && it != boost::asio::buffer_sequence_end(buffers);
         ++it) {
      const boost::asio::const_buffer part(*it);
      const size_t k = std::min(n, part.size());
      if (!scanner_.feed(static_cast<const unsigned char*>(part.data()), k)) return false;
      n -= k;
    }
    return true;
  }

  Next next_;
  WsFrameHeadScanner scanner_;
};

// The WebSocket's closing handshake ends the connection through the layer below.
template <class Next>
void teardown(boost::beast::role_type role, WsFrameCapStream<Next>& s, boost::beast::error_code& ec) {
  using boost::beast::websocket::teardown;
  teardown(role, s.next_layer(), ec);
}

template <class Next, class Handler>
void async_teardown(boost::beast::role_type role, WsFrameCapStream<Next>& s, Handler&& handler) {
  using boost::beast::websocket::async_teardown;
  async_teardown(role, s.next_layer(), std::forward<Handler>(handler));
}

}  // namespace morvet::net
