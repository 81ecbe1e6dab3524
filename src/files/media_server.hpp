// The loopback media server: token-gated local files for the application's own pages on 127.0.0.1,
// its health route, the "media" URI scheme, and the endpoint value that keeps it running.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/shell.hpp"
#include "core/result.hpp"

namespace morvet {

// 24 random bytes in URL-safe base64 without padding: 32 characters.
std::string make_media_token();

// One answer of the media routes, independent of the transport (HTTP or the URI scheme).
struct MediaReply {
  int status = 200;
  std::map<std::string, std::string> headers;
  std::string body;
  // When set, the body is the whole file at this path (served without loading it into memory).
  std::optional<std::string> file;
  uint64_t file_size = 0;
};

struct MediaRequest {
  std::string method;
  std::string target;  // path and query
  std::optional<std::string> origin;
  std::optional<std::string> range;
};

// The route table: "/v1/media" (GET, HEAD, OPTIONS) and "/v1/health" (GET, HEAD); 404 and 405 otherwise.
MediaReply route_media_request(const MediaRequest& request, const std::string& token);

// The value under the shell's management while the media server runs. Releasing it stops the server.
struct MediaEndpoint {
  std::string base_url;
  std::string token;
  std::mutex shutdown_mu;
  std::function<void()> shutdown;  // taken out under the mutex, so it fires at most once
  ~MediaEndpoint();
};

// Fires the endpoint's shutdown signal if it is still there.
void drop_media_server_handle(MediaEndpoint& endpoint);

// Binds 127.0.0.1 on `port` (0: the system chooses) and serves the routes until the endpoint is released.
// Errors: "media server bind: {}" and "media server local_addr: {}".
Result<std::shared_ptr<MediaEndpoint>> serve_media(const std::string& token, uint16_t port = 0);

void log_media_server_listening(const std::string& base_url);

// The token the "media" scheme checks (the running media server's).
void set_media_scheme_token(const std::string& token);

// The "media" URI scheme: answers from a pool of four workers behind a queue of 48 (503 when full).
void media_protocol_handler(const platform::UriRequest& request, platform::UriResponder responder);

}  // namespace morvet
