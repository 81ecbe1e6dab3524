// A WebSocket server on 127.0.0.1 for the behaviours a well-behaved one never shows: after the
// handshake the test gets the raw socket and writes frames by hand.
#pragma once
#include <sys/socket.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/websocket.hpp>
#include <functional>
#include <string>
#include <thread>

namespace morvet::test {

// Accepts WebSocket connections one after another; after each handshake the test's behaviour gets
// the raw socket, so it can write frames by hand and keep or drop the TCP connection as it likes.
class RawWsServer {
 public:
  using tcp = boost::asio::ip::tcp;

  explicit RawWsServer(std::function<void(tcp::socket&)> behaviour)
      : behaviour_(std::move(behaviour)), acceptor_(io_, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)) {
    thread_ = std::thread([this] {
      for (;;) {
        tcp::socket sock(io_);
        boost::system::error_code ec;
        acceptor_.accept(sock, ec);
        if (ec || stopping_) return;
        boost::beast::websocket::stream<tcp::socket&> ws(sock);
        ws.accept(ec);
        if (!ec) behaviour_(sock);
      }
    });
  }
  ~RawWsServer() {
    stopping_ = true;
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    thread_.join();
  }
  std::string url(const std::string& target = "/") const {
    return "ws://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + target;
  }

 private:
  std::function<void(tcp::socket&)> behaviour_;
  boost::asio::io_context io_;
  tcp::acceptor acceptor_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// A server's Close frame with code 1000, unmasked.
inline const std::string kRawCloseFrame("\x88\x02\x03\xe8", 4);

}  // namespace morvet::test
