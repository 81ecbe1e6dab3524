// A local HTTP and WebSocket server for the tests and benchmarks of outside-service clients: records
// each request and lets the test write the raw response bytes (so streams can be paced, cut or slowed
// at will), or take a WebSocket upgrade and exchange text and binary frames.
#pragma once
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <optional>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace morvet::test {

struct UpstreamRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  std::string header(const std::string& lower_name) const {
    for (const auto& [k, v] : headers) {
      std::string low;
      for (char c : k) low.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
      if (low == lower_name) return v;
    }
    return "\x01" "absent";
  }
  bool has_header(const std::string& lower_name) const { return header(lower_name) != "\x01" "absent"; }
};

// One accepted WebSocket connection, driven by the test's handler on the connection's own thread.
class UpstreamWsPeer {
 public:
  using Stream = boost::beast::websocket::stream<boost::asio::ip::tcp::socket&>;
  explicit UpstreamWsPeer(Stream& ws) : ws_(ws) {}

  struct Frame {
    bool text = true;
    std::string data;
  };

  bool send_text(const std::string& data) { return write(true, data); }
  bool send_binary(const std::string& data) { return write(false, data); }
  // The next data frame; nothing once the client closed or the read failed.
  std::optional<Frame> read() {
    boost::beast::flat_buffer buf;
    boost::system::error_code ec;
    ws_.read(buf, ec);
    if (ec) return std::nullopt;
    return Frame{ws_.got_text(), boost::beast::buffers_to_string(buf.data())};
  }
  void close() {
    boost::system::error_code ec;
    ws_.close(boost::beast::websocket::close_code::normal, ec);
  }
  // The code of the client's Close frame once read() has seen it; 0 before, and for a Close without one.
  uint16_t close_code() const { return ws_.reason().code; }

 private:
  bool write(bool text, const std::string& data) {
    boost::system::error_code ec;
    ws_.text(text);
    ws_.write(boost::asio::buffer(data), ec);
    return !ec;
  }
  Stream& ws_;
};

// The handler writes raw bytes with `send`; returning ends the connection (socket closed). A WebSocket
// upgrade goes to `ws_handler` when there is one; returning from it drops the connection.
class FakeUpstream {
 public:
  using Send = std::function<bool(const std::string&)>;
  using Handler = std::function<void(const UpstreamRequest&, const Send&)>;
  using WsHandler = std::function<void(const UpstreamRequest&, UpstreamWsPeer&)>;

  explicit FakeUpstream(Handler handler, WsHandler ws_handler = {})
      : handler_(std::move(handler)), ws_handler_(std::move(ws_handler)), acceptor_(io_) {
    namespace net = boost::asio;
    using tcp = net::ip::tcp;
    tcp::endpoint ep(net::ip::make_address_v4("127.0.0.1"), 0);
    acceptor_.open(ep.protocol());
    acceptor_.bind(ep);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] { loop(); });
  }

  ~FakeUpstream() {
    stopping_ = true;
    boost::system::error_code ec;
    {
      // A blocked accept does not notice close(): wake it with one connection.
      boost::asio::ip::tcp::socket poke(io_);
      poke.connect({boost::asio::ip::make_address_v4("127.0.0.1"), port_}, ec);
    }
    if (thread_.joinable()) thread_.join();
    acceptor_.close(ec);
    for (auto& t : workers_) {
      if (t.joinable()) t.join();
    }
  }

  unsigned short port() const { return port_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string ws_base() const { return "ws://127.0.0.1:" + std::to_string(port_); }

  std::vector<UpstreamRequest> requests() const {
    std::lock_guard<std::mutex> g(mu_);
    return requests_;
  }

  // A complete response with a length.
  static std::string response(int status, const std::string& content_type, const std::string& body) {
    std::string r = "HTTP/1.1 " + std::to_string(status) + " X\r\n";
    if (!content_type.empty()) r += "Content-Type: " + content_type + "\r\n";
    r += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    return r;
  }
  // The head of a chunked event stream; follow with chunk() and chunk_end().
  static std::string stream_head(const std::string& content_type = "text/event-stream") {
    return "HTTP/1.1 200 OK\r\nContent-Type: " + content_type + "\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
  }
  static std::string chunk(const std::string& data) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%zx\r\n", data.size());
    return buf + data + "\r\n";
  }
  static std::string chunk_end() { return "0\r\n\r\n"; }

 private:
  void loop() {
    namespace net = boost::asio;
    using tcp = net::ip::tcp;
    while (!stopping_) {
      tcp::socket sock(io_);
      boost::system::error_code ec;
      acceptor_.accept(sock, ec);
      if (ec || stopping_) return;
      std::lock_guard<std::mutex> g(mu_);
      workers_.emplace_back([this, s = std::make_shared<tcp::socket>(std::move(sock))] { serve(*s); });
    }
  }

  void serve(boost::asio::ip::tcp::socket& sock) {
    namespace http = boost::beast::http;
    boost::beast::flat_buffer buf;
    http::request_parser<http::string_body> parser;
    parser.body_limit(64 * 1024 * 1024);
    boost::system::error_code ec;
    http::read(sock, buf, parser, ec);
    if (ec) return;
    auto& req = parser.get();
    UpstreamRequest r;
    r.method = std::string(req.method_string());
    r.target = std::string(req.target());
    for (const auto& f : req) r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    r.body = req.body();
    {
      std::lock_guard<std::mutex> g(mu_);
      requests_.push_back(r);
    }
    if (ws_handler_ && boost::beast::websocket::is_upgrade(req)) {
      UpstreamWsPeer::Stream ws(sock);
      ws.accept(req, ec);
      if (ec) return;
      UpstreamWsPeer peer(ws);
      ws_handler_(r, peer);
      sock.close(ec);
      return;
    }
    Send send = [&sock](const std::string& bytes) {
      boost::system::error_code wec;
      boost::asio::write(sock, boost::asio::buffer(bytes), wec);
      return !wec;
    };
    handler_(r, send);
    sock.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
    sock.close(ec);
  }

  Handler handler_;
  WsHandler ws_handler_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  unsigned short port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<std::thread> workers_;
  std::vector<UpstreamRequest> requests_;
};

}  // namespace morvet::test
