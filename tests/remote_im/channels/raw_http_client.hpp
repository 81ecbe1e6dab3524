// A raw TCP client for the webhook receivers' tests: writes a request in the pieces given (each its own
// segment), ends its sending side unless told to hold it open, then reads until the server closes.
#pragma once
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace morvet::test {

inline std::string raw_http_exchange(unsigned short port, const std::vector<std::string>& pieces, bool hold_open = false) {
  namespace net = boost::asio;
  net::io_context io;
  net::ip::tcp::socket sock(io);
  boost::system::error_code ec;
  sock.connect({net::ip::make_address_v4("127.0.0.1"), port}, ec);
  if (ec) return "connect failed: " + ec.message();
  sock.set_option(net::ip::tcp::no_delay(true), ec);
  for (size_t i = 0; i < pieces.size(); ++i) {
    // The pause makes each piece a segment of its own, as a slow or chunking sender would.
    if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(30));
    net::write(sock, net::buffer(pieces[i]), ec);
  }
  if (!hold_open) sock.shutdown(net::ip::tcp::socket::shutdown_send, ec);
  std::string answer;
  char buf[4096];
  for (;;) {
    const size_t n = sock.read_some(net::buffer(buf), ec);
    answer.append(buf, n);
    if (ec) break;
  }
  return answer;
}

// A request with a Content-Length header; `headers` are complete lines without their CR LF.
inline std::string raw_http_request(const std::string& method, const std::string& target,
                                    const std::vector<std::string>& headers, const std::string& body) {
  std::string r = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (const auto& h : headers) r += h + "\r\n";
  r += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  return r;
}

}  // namespace morvet::test
