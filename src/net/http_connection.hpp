// One connection of the HTTP server (private to net): its capped and timed reads, the handler's call
// and its answers (whole, raw, from a file or streamed), the hand-over of a WebSocket upgrade, and what
// it needs of its server (Boost inside: included only by the server's units).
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

// How much of its request a connection has sent: nothing, part of its head, its whole head, or (seen
// in a newcomer before it takes a slot) its whole request.
enum class HttpSent { Nothing, PartOfHead, Head, Request };

// What a connection needs of the server it belongs to: its handler and options, whether it has stopped,
// and its slot's state.
struct HttpConnServer {
  virtual ~HttpConnServer() = default;
  // False when the slot went to a newer connection meanwhile. `fresh`: a new request begins (after an
  // answer), so what it sent starts again from nothing.
  virtual bool set_waiting(uint64_t id, bool waiting, std::optional<HttpSent> sent = std::nullopt,
                           bool fresh = false) = 0;
  // The connection has gone: its slot is free.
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
  bool answered_once = false;

  void read();
  void read_head(std::chrono::steady_clock::time_point started);
  std::optional<std::chrono::steady_clock::time_point> head_deadline(
      std::chrono::steady_clock::time_point started) const;
  void read_body(std::chrono::steady_clock::time_point started);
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
