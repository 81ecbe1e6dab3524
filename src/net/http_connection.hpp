// One connection of the HTTP server (private to net): its capped reads, each part by its own deadline,
// the handler's call and its answers (whole, raw, from a file or streamed), the hand-over of a WebSocket
// upgrade, and what it needs of its server (Boost inside: included only by the server's units).
#pragma once
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "net/http_body_stream.hpp"
#include "net/http_messages.hpp"
#include "net/http_server_options.hpp"

namespace morvet::net {

// What a connection needs of the server it belongs to: its handler and options, whether it has stopped,
// and its place among the open connections.
struct HttpConnServer {
  virtual ~HttpConnServer() = default;
  // Whether the connection waits for (more of) a request, and whether bytes came just now (or an answer
  // went, which counts the same). False when its place went to a newer connection meanwhile.
  virtual bool set_waiting(uint64_t id, bool waiting, bool bytes_came = false) = 0;
  // The connection has gone: its place is free.
  virtual void release(uint64_t id) = 0;

  HttpHandler handler;
  HttpServerOptions options;
  std::atomic<bool> stopped{false};
};

struct HttpConn : std::enable_shared_from_this<HttpConn> {
  HttpConn(boost::asio::ip::tcp::socket s, std::shared_ptr<HttpConnServer> srv, uint64_t slot_id);
  ~HttpConn();
  boost::beast::tcp_stream stream;
  std::shared_ptr<HttpConnServer> server;
  const uint64_t slot;
  boost::beast::flat_buffer buffer;
  std::optional<boost::beast::http::request_parser<boost::beast::http::string_body>> parser;
  boost::beast::http::request<boost::beast::http::string_body> req;
  std::string raw;        // a raw answer or a chunk being written
  bool idle = false;      // waiting for the next request (strand only)
  bool detached = false;  // handed over to a WebSocket

  // Where the request being read stands: nothing of it yet, its head coming, its body coming.
  enum class Reading { Quiet, Head, Body };
  Reading reading = Reading::Quiet;
  std::chrono::steady_clock::time_point started;  // the connection's opening or its last answer
  std::chrono::steady_clock::time_point from;     // where the head's and the request's limits count from
  std::optional<std::chrono::steady_clock::time_point> deadline;  // of what is being read

  void read();
  std::optional<std::chrono::steady_clock::time_point> head_deadline(std::chrono::steady_clock::time_point at) const;
  void read_more();
  void got_bytes(boost::beast::error_code ec, size_t n);
  void parse();
  void head_in();
  void request_in();
  void read_failed(boost::beast::error_code ec);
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
  void answered(boost::beast::error_code ec, bool keep);
  void close() {
    boost::beast::error_code ignored;
    stream.socket().shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
    stream.socket().close(ignored);
  }
  void close_if_idle() {
    if (idle && !detached) close();
  }
};

}  // namespace morvet::net
