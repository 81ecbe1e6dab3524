// A WebSocket client for tests on Boost.Beast: connect (or see the refusal), send and read text
// frames under a time limit, ping, and notice when the server drops the connection.
#pragma once
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace morvet::test {

class WsTestClient {
 public:
  using Headers = std::vector<std::pair<std::string, std::string>>;

  // The HTTP answer of a refused handshake.
  struct Refusal {
    int status = 0;
    std::string body;
    std::string error;  // set when no HTTP answer came at all
  };

  // Connects to 127.0.0.1:`port` and opens `target`; nullptr with `refusal` filled when refused.
  static std::unique_ptr<WsTestClient> connect(uint16_t port, const std::string& target, Refusal* refusal = nullptr,
                                               const Headers& headers = {}) {
    auto c = std::unique_ptr<WsTestClient>(new WsTestClient());
    namespace http = boost::beast::http;
    boost::beast::error_code ec;
    c->ws_.next_layer().connect(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port), ec);
    if (ec) {
      if (refusal) refusal->error = ec.message();
      return nullptr;
    }
    c->ws_.set_option(boost::beast::websocket::stream_base::decorator([headers](boost::beast::websocket::request_type& req) {
      for (const auto& [k, v] : headers) req.set(k, v);
    }));
    c->ws_.read_message_max(256ull << 20);
    boost::beast::websocket::response_type res;
    c->ws_.handshake(res, "127.0.0.1:" + std::to_string(port), target, ec);
    if (ec) {
      if (refusal) {
        refusal->status = static_cast<int>(res.result_int());
        refusal->body = res.body();
        refusal->error = ec.message();
      }
      return nullptr;
    }
    return c;
  }

  bool send_text(const std::string& text) {
    boost::beast::error_code ec;
    ws_.text(true);
    ws_.write(boost::asio::buffer(text), ec);
    return !ec;
  }

  bool send_binary(const std::string& data) {
    boost::beast::error_code ec;
    ws_.binary(true);
    ws_.write(boost::asio::buffer(data), ec);
    return !ec;
  }

  // The next text message; nullopt when the connection ended or nothing came within `timeout` (a
  // read still under way then stays under way for the next call).
  std::optional<std::string> read_text(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    if (!ended_ && !reading_) start_read();
    run_until([&] { return result_.has_value() || ended_; }, timeout);
    return std::exchange(result_, std::nullopt);
  }

  // True when the server ends the connection within `timeout` (messages before that are skipped).
  bool wait_closed(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (!ended_ && std::chrono::steady_clock::now() < until) {
      (void)read_text(std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()));
    }
    return ended_;
  }

  // Sends a ping and waits for the pong; its payload, or nullopt.
  std::optional<std::string> ping(const std::string& payload, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::optional<std::string> pong;
    ws_.control_callback([&](boost::beast::websocket::frame_type kind, boost::beast::string_view data) {
      if (kind == boost::beast::websocket::frame_type::pong) pong = std::string(data);
    });
    if (!reading_) start_read();
    boost::beast::error_code ec;
    ws_.ping(boost::beast::websocket::ping_data(payload.c_str()), ec);
    if (!ec) run_until([&] { return pong.has_value() || ended_; }, timeout);
    ws_.control_callback();
    return pong;
  }

  // Stops reading from the socket at the TCP level (a client that stalls).
  void set_receive_buffer(int bytes) {
    boost::beast::error_code ec;
    ws_.next_layer().set_option(boost::asio::socket_base::receive_buffer_size(bytes), ec);
  }

  bool ended() const { return ended_; }

 private:
  WsTestClient() : ws_(ioc_) {}

  void start_read() {
    reading_ = true;
    buffer_.clear();
    ws_.async_read(buffer_, [this](boost::beast::error_code ec, size_t) {
      reading_ = false;
      if (ec) {
        ended_ = true;
        return;
      }
      result_ = boost::beast::buffers_to_string(buffer_.data());
    });
  }

  template <class Done>
  void run_until(Done done, std::chrono::milliseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= until) return;
      if (ioc_.stopped()) ioc_.restart();
      ioc_.run_one_for(until - now);
    }
  }

  boost::asio::io_context ioc_;
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_;
  boost::beast::flat_buffer buffer_;
  std::optional<std::string> result_;
  bool reading_ = false;
  bool ended_ = false;
};

}  // namespace morvet::test
