// What the HTTP server hands its handlers and takes back: a request, the answer (whole, from a file, raw
// or streamed), a WebSocket upgrade, and the handler's and answer's call shapes.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/scoped_fd.hpp"
#include "net/http_body_stream.hpp"
#include "net/ws_server.hpp"

namespace morvet::net {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// One request as a handler sees it. Header names are lower-cased unless the server keeps them as sent;
// the path is not percent-decoded.
struct HttpRequest {
  std::string method;  // as sent ("GET", "HEAD", ...)
  std::string target;  // path and query
  std::string path;
  std::optional<std::string> query;  // the text after the first "?"
  HttpHeaders headers;
  std::string body;
  std::string remote_address;  // the peer's IP address as text
  // GET with Connection "upgrade", Upgrade "websocket", Sec-WebSocket-Version 13 and a key.
  bool websocket_upgrade = false;

  // The first header of that name, in any letter case.
  std::optional<std::string> header(std::string_view lower_name) const;
};

// A body sent from an open file: `length` bytes from `offset`. The descriptor is shared so a response
// can be copied; it closes when the last copy goes.
struct HttpFileBody {
  std::shared_ptr<const ScopedFd> file;
  uint64_t offset = 0;
  uint64_t length = 0;
};

struct HttpResponse {
  int status = 200;
  HttpHeaders headers;
  std::string body;
  // When set, the body is this file range instead of `body` (a HEAD answer still leaves it out).
  std::optional<HttpFileBody> file;
  // When set, these bytes are the whole answer, sent as they are, and the connection closes after
  // them; an empty text closes it without an answer. Status, headers and body are not used.
  std::optional<std::string> raw;
  // When set, the body comes from this stream, sent chunked as its producer writes it (`body` and
  // `file` are not used).
  std::shared_ptr<HttpBodyStream> stream;

  static HttpResponse text(int status, std::string body, std::string content_type = "text/plain; charset=utf-8");
};

// The server's standard refusal of a request that asked for a WebSocket but is not a valid upgrade.
HttpResponse websocket_upgrade_refusal();

// A handler's answer: a response, or an upgrade (only for a request with `websocket_upgrade`).
struct HttpReply {
  HttpResponse response;
  std::optional<WsUpgrade> upgrade;
};

// Called once per answer, from any thread. A HEAD request's body is left out by the server; its
// Content-Length is the body's, or a "content-length" header the handler gives.
using HttpRespond = std::function<void(HttpReply)>;
// Runs on an event thread: a handler that blocks hands its work to the blocking pool and responds
// from there.
using HttpHandler = std::function<void(const HttpRequest&, HttpRespond)>;

}  // namespace morvet::net
