// One connection of the HTTP server on a strand of the shared runtime: the request read as its bytes
// come, its head and body within their caps and each by its own deadline, the handler called, and its answer written
// whole, raw, from a file or streamed in chunks, or the connection handed to a WebSocket; a refusal after a failed
// read, with what the client still sends read away.
#include "net/http_connection.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <cstdlib>

#include "core/text_util.hpp"
#include "net/file_send.hpp"
#include "net/ws_accept.hpp"

namespace morvet::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// What the client may still send after a refusal is read away for this long, up to this much, so that
// it sees the answer rather than a reset connection.
constexpr std::chrono::seconds kDrainTime{2};
constexpr size_t kDrainBytes = 64 * 1024 * 1024;

// The first read of a request asks for this little, the later ones for more (a head stays within the
// head cap: the parser refuses a longer one).
constexpr size_t kFirstRead = 1024;
constexpr size_t kRead = 8 * 1024;

bool is_websocket_upgrade(const http::request<http::string_body>& req) {
  if (!beast::websocket::is_upgrade(req)) return false;
  if (trim_unicode(std::string_view(req[http::field::sec_websocket_version])) != "13") return false;
  return !req[http::field::sec_websocket_key].empty();
}

}  // namespace

HttpConn::HttpConn(tcp::socket s, std::shared_ptr<HttpConnServer> srv, uint64_t slot_id)
    : stream(std::move(s)), server(std::move(srv)), slot(slot_id) {}

HttpConn::~HttpConn() { server->release(slot); }

// When the head of a request must be in, its limits counting from `at`.
std::optional<std::chrono::steady_clock::time_point> HttpConn::head_deadline(
    std::chrono::steady_clock::time_point at) const {
  const auto& o = server->options;
  std::optional<std::chrono::steady_clock::time_point> d;
  if (o.head_timeout) {
    d = at + *o.head_timeout;
  } else if (o.idle_timeout) {
    d = at + *o.idle_timeout;
  }
  if (o.request_timeout && (!d || at + *o.request_timeout < *d)) d = at + *o.request_timeout;
  return d;
}

// A request begins: read on from what is already buffered (a pipelined request), or wait for its
// first bytes. With both an idle and a head limit the quiet time before them is the idle limit's, and
// the head's limit (and the request's) count from them; else every limit counts from now.
void HttpConn::read() {
  req = {};
  idle = true;
  if (server->stopped || !server->set_waiting(slot, true, true)) {
    close();
    return;
  }
  const auto& o = server->options;
  parser.emplace();
  parser->header_limit(static_cast<std::uint32_t>(std::min<size_t>(o.max_head_bytes, UINT32_MAX)));
  parser->body_limit(o.max_body_bytes);
  started = from = std::chrono::steady_clock::now();
  reading = Reading::Quiet;
  if (o.idle_timeout && o.head_timeout) {
    deadline = started + *o.idle_timeout;
  } else {
    deadline = head_deadline(started);
  }
  if (buffer.size() > 0) {
    reading = Reading::Head;
    deadline = head_deadline(from);
    return parse();
  }
  read_more();
}

// Waits for the next bytes within the deadline of what is being read. Bytes wake the connection: each
// read is judged as it comes. Before the first bytes only a small read is asked for, so a connection
// that stays silent holds little.
void HttpConn::read_more() {
  if (deadline) {
    stream.expires_at(*deadline);
  } else {
    stream.expires_never();
  }
  const size_t want = reading == Reading::Quiet ? kFirstRead : kRead;
  stream.async_read_some(buffer.prepare(want),
                         [self = shared_from_this()](beast::error_code ec, size_t n) { self->got_bytes(ec, n); });
}

void HttpConn::got_bytes(beast::error_code ec, size_t n) {
  if (ec == asio::error::eof && reading != Reading::Quiet) {
    // A request cut off: the parser names what is missing.
    beast::error_code end;
    parser->put_eof(end);
    return read_failed(end ? end : beast::error_code(http::error::partial_message));
  }
  if (ec) return read_failed(ec);
  buffer.commit(n);
  if (!server->set_waiting(slot, true, true)) return close();
  if (reading == Reading::Quiet) {
    reading = Reading::Head;
    const auto& o = server->options;
    if (o.idle_timeout && o.head_timeout) from = std::chrono::steady_clock::now();
    deadline = head_deadline(from);
  }
  parse();
}

// Feeds the parser what came; the head's end fixes the body's deadline, the request's end hands it on.
void HttpConn::parse() {
  while (buffer.size() > 0 && !parser->is_done()) {
    beast::error_code ec;
    const size_t used = parser->put(buffer.data(), ec);
    buffer.consume(used);
    if (ec == http::error::need_more) break;
    if (ec) return read_failed(ec);
    if (reading == Reading::Head && parser->is_header_done()) {
      reading = Reading::Body;
      if (!server->set_waiting(slot, true)) return close();
      const auto& head = parser->get();
      if (!parser->is_done() && beast::iequals(head[http::field::expect], "100-continue")) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        head_in();
        return asio::async_write(stream, asio::buffer(kContinue),
                                 [self = shared_from_this()](beast::error_code wec, size_t) {
                                   if (wec) return self->read_failed(wec);
                                   self->parse();
                                 });
      }
      head_in();
    }
  }
  if (parser->is_done()) return request_in();
  read_more();
}

// The head is in: the body's deadline is fixed now, by the least rate if one is set (within the
// request's limit). Without either, the head's deadline goes on to cover the body.
void HttpConn::head_in() {
  const auto& o = server->options;
  std::optional<std::chrono::steady_clock::time_point> d;
  if (o.request_timeout) d = from + *o.request_timeout;
  if (o.min_body_bytes_per_second && *o.min_body_bytes_per_second > 0) {
    const uint64_t length = parser->content_length().value_or(o.max_body_bytes);
    const auto at_rate = std::chrono::milliseconds(length * 1000 / *o.min_body_bytes_per_second);
    const auto by_rate = std::chrono::steady_clock::now() + o.body_grace + at_rate;
    if (!d || by_rate < *d) d = by_rate;
  }
  if (d) deadline = d;
}

void HttpConn::request_in() {
  idle = false;
  stream.expires_never();
  if (!server->set_waiting(slot, false)) return close();
  req = parser->release();
  handle();
}

void HttpConn::read_failed(beast::error_code ec) {
  idle = false;
  stream.expires_never();
  if (reading == Reading::Quiet) return;  // nothing of a request came: nothing to answer
  // A head over its cap is dropped unanswered: nothing of it is known to answer.
  const bool too_large = ec == http::error::body_limit;
  const auto& refuse = server->options.on_read_failure;
  if (!refuse || !(too_large || parser->is_header_done())) return;
  auto answer = refuse(HttpReadFailure{too_large, ec.message()});
  if (!answer) return;
  if (parser->is_header_done()) req = parser->release();
  req.keep_alive(false);
  if (!server->set_waiting(slot, false)) return close();
  auto res = std::make_shared<http::response<http::string_body>>(static_cast<http::status>(answer->status), 11);
  for (auto& [k, v] : answer->headers) res->insert(k, v);
  res->body() = std::move(answer->body);
  res->keep_alive(false);
  res->prepare_payload();
  expire_write();
  http::async_write(stream, *res, [self = shared_from_this(), res](beast::error_code wec, size_t) {
    if (wec) return self->close();
    self->drain();
  });
}

// Reads away what the client still sends, holding none of it, then closes.
void HttpConn::drain() {
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream.expires_after(kDrainTime);
  drain_more(std::make_shared<std::vector<char>>(64 * 1024), 0);
}

void HttpConn::drain_more(std::shared_ptr<std::vector<char>> sink, size_t total) {
  stream.async_read_some(asio::buffer(*sink), [self = shared_from_this(), sink, total](beast::error_code ec, size_t n) {
    if (ec || total + n >= kDrainBytes) return self->close();
    self->drain_more(sink, total + n);
  });
}

void HttpConn::expire_write() {
  if (server->options.write_timeout) {
    stream.expires_after(*server->options.write_timeout);
  } else {
    stream.expires_never();
  }
}

void HttpConn::handle() {
  HttpRequest r;
  r.method = std::string(req.method_string());
  r.target = std::string(req.target());
  const size_t q = r.target.find('?');
  r.path = r.target.substr(0, q);
  if (q != std::string::npos) r.query = r.target.substr(q + 1);
  for (const auto& f : req) {
    std::string name(f.name_string());
    r.headers.emplace_back(server->options.header_names_as_sent ? std::move(name) : ascii_lower(name),
                           std::string(f.value()));
  }
  r.body = req.body();
  beast::error_code peer_ec;
  const auto peer = stream.socket().remote_endpoint(peer_ec);
  if (!peer_ec) r.remote_address = peer.address().to_string();
  r.websocket_upgrade = is_websocket_upgrade(req);
  auto answered = std::make_shared<std::atomic<bool>>(false);
  HttpRespond respond = [self = shared_from_this(), answered](HttpReply reply) {
    if (answered->exchange(true)) return;
    asio::post(self->stream.get_executor(),
               [self, reply = std::move(reply)]() mutable { self->finish(std::move(reply)); });
  };
  try {
    server->handler(r, respond);
  } catch (const std::exception&) {
    respond(HttpReply{HttpResponse::text(500, "Internal Server Error"), std::nullopt});
  }
}

void HttpConn::finish(HttpReply reply) {
  if (reply.upgrade) {
    if (!is_websocket_upgrade(req)) {
      write(websocket_upgrade_refusal());
      return;
    }
    detached = true;
    accept_websocket(std::move(stream), std::move(req), std::move(*reply.upgrade));
    return;
  }
  if (reply.response.stream) {
    auto body = std::move(reply.response.stream);
    return write_stream(std::move(reply.response), std::move(body));
  }
  if (reply.response.raw) return write_raw(std::move(*reply.response.raw));
  write(std::move(reply.response));
}

void HttpConn::write_raw(std::string bytes) {
  if (bytes.empty()) return close();
  raw = std::move(bytes);
  expire_write();
  // async_write repeats partial writes until every byte is out.
  asio::async_write(stream, asio::buffer(raw),
                    [self = shared_from_this()](beast::error_code, size_t) { self->close(); });
}

void HttpConn::write_stream(HttpResponse head, std::shared_ptr<HttpBodyStream> body) {
  const bool keep = req.keep_alive() && !server->stopped;
  auto res = std::make_shared<http::response<http::empty_body>>(static_cast<http::status>(head.status), req.version());
  for (auto& [k, v] : head.headers) {
    if (ascii_lower(k) != "content-length") res->insert(k, v);
  }
  res->chunked(true);
  res->keep_alive(keep);
  auto sr = std::make_shared<http::response_serializer<http::empty_body>>(*res);
  expire_write();
  http::async_write_header(stream, *sr, [self = shared_from_this(), res, sr, body, keep](beast::error_code ec, size_t) {
    if (ec) {
      body->gone();
      return self->close();
    }
    self->send_pieces(body, keep);
  });
}

// Sends what the producer has queued, a piece at a time, until its body ends.
void HttpConn::send_pieces(std::shared_ptr<HttpBodyStream> body, bool keep) {
  stream.expires_never();
  body->next([self = shared_from_this(), body, keep](HttpBodyStream::Piece piece) {
    asio::post(self->stream.get_executor(), [self, body, keep, piece = std::move(piece)]() mutable {
      self->send_piece(std::move(piece), std::move(body), keep);
    });
  });
}

void HttpConn::send_piece(HttpBodyStream::Piece piece, std::shared_ptr<HttpBodyStream> body, bool keep) {
  if (piece.kind == HttpBodyStream::Piece::Cut) return close();
  expire_write();
  if (piece.kind == HttpBodyStream::Piece::Last) {
    return asio::async_write(
        stream, http::make_chunk_last(),
        [self = shared_from_this(), keep](beast::error_code ec, size_t) { self->answered(ec, keep); });
  }
  raw = std::move(piece.data);
  asio::async_write(stream, http::make_chunk(asio::buffer(raw)),
                    [self = shared_from_this(), body, keep](beast::error_code ec, size_t) {
                      if (ec) {
                        body->gone();
                        return self->close();
                      }
                      self->send_pieces(body, keep);
                    });
}

// An answer is out: the connection reads the next request, or ends its sending side after a failed
// write, a last answer or a stop.
void HttpConn::answered(beast::error_code ec, bool keep) {
  if (ec || !keep || server->stopped) {
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    return;
  }
  stream.expires_never();
  read();
}

void HttpConn::write(HttpResponse response) {
  const bool keep = req.keep_alive() && !server->stopped;
  const bool head = req.method() == http::verb::head;
  auto res =
      std::make_shared<http::response<http::string_body>>(static_cast<http::status>(response.status), req.version());
  std::optional<uint64_t> head_length;
  for (auto& [k, v] : response.headers) {
    if (ascii_lower(k) == "content-length") {
      head_length = std::strtoull(v.c_str(), nullptr, 10);
      continue;
    }
    res->insert(k, v);
  }
  res->keep_alive(keep);
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (server->options.write_timeout) {
    stream.expires_after(*server->options.write_timeout);
    deadline = std::chrono::steady_clock::now() + *server->options.write_timeout;
  }
  auto after = [self = shared_from_this(), res, keep](beast::error_code ec, size_t) { self->answered(ec, keep); };
  if (head) {
    res->content_length(head_length ? *head_length : response.file ? response.file->length : response.body.size());
    auto sr = std::make_shared<http::response_serializer<http::string_body>>(*res);
    http::async_write_header(stream, *sr, [sr, after](beast::error_code ec, size_t n) { after(ec, n); });
    return;
  }
  if (response.file) {
    // The head goes through Beast; the body goes from the file to the socket without passing
    // through this process.
    res->content_length(response.file->length);
    auto sr = std::make_shared<http::response_serializer<http::string_body>>(*res);
    http::async_write_header(stream, *sr,
                             [self = shared_from_this(), sr, after, file = std::move(*response.file), deadline](
                                 beast::error_code ec, size_t n) mutable {
                               if (ec) return after(ec, n);
                               self->stream.expires_never();
                               async_send_file(self->stream.socket(), std::move(file.file), file.offset, file.length,
                                               deadline, [after](beast::error_code sent_ec) { after(sent_ec, 0); });
                             });
    return;
  }
  res->body() = std::move(response.body);
  res->prepare_payload();
  http::async_write(stream, *res, after);
}

}  // namespace morvet::net
