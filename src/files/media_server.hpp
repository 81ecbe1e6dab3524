// The loopback media server: token-gated local files for the application's pages on 127.0.0.1, its
// health route, and the endpoint value whose release stops it.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/result.hpp"
#include "core/scoped_fd.hpp"
#include "files/media_rules.hpp"

namespace morvet {

// 24 random bytes in URL-safe base64 without padding: 32 characters.
std::string make_media_token();

// The query of /v1/media decoded as a form (WHATWG rules): `t` and `p`, each exactly once, or the
// 400 text "Failed to deserialize query string: …".
struct MediaQuery {
  std::string t;
  std::string p;
};
Result<MediaQuery> decode_media_query(std::string_view query);

// One request as the routes see it: method, target (path and query) and lower-cased headers.
struct MediaServerRequest {
  std::string method;
  std::string target;
  MediaHeaders headers;
};

// What the blocking reader gives back: a reply, or a refusal (status and text).
struct MediaFileReply {
  std::string body;
  // Left open by `open_media_file` when there is a body to send: its `length` bytes from `start`.
  std::shared_ptr<const ScopedFd> file;
  uint64_t length = 0;
  std::string content_type;
  uint64_t start = 0;
  uint64_t end = 0;
  uint64_t size = 0;
  std::optional<std::string> origin;
  int status = 200;
  bool partial = false;
  bool head = false;
};
struct MediaRefusal {
  int status = 500;
  std::string text;
};
std::variant<MediaFileReply, MediaRefusal> read_media_file(const std::string& resolved,
                                                           const std::optional<std::string>& range, bool head);
// The same up to the read: the body is left in the open file.
std::variant<MediaFileReply, MediaRefusal> open_media_file(const std::string& resolved,
                                                           const std::optional<std::string>& range, bool head);
MediaAnswer media_server_file_response(const MediaFileReply& reply);
// The same, taking the body over.
MediaAnswer media_server_file_response(MediaFileReply&& reply);
MediaAnswer media_server_error_response(int status, std::string text, const std::optional<std::string>& origin);

// Checks a /v1/media request up to the file read: the resolved path to read, or the answer to send.
std::variant<std::string, MediaAnswer> check_media_server_request(const std::string& token, const MediaQuery& query,
                                                                  const MediaHeaders& headers);

// The whole route table run synchronously (the reader on the calling thread); the HTTP layer does the
// same with the read on the blocking pool.
MediaAnswer route_media_request(const MediaServerRequest& request, const std::string& token);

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

// What the clients of the media server may cost the application.
struct MediaServerLimits {
  // Connections open at once; one more is closed as soon as it is accepted.
  size_t max_connections = 128;
  // A connection that has not sent a whole request head this long after it opened, or after its last
  // answer, is closed.
  std::chrono::milliseconds head_timeout{5000};
  // The wait before accepting again when the process is out of file handles.
  std::chrono::milliseconds accept_backoff{100};
};

// Makes a token, binds 127.0.0.1 on `port` (0: the system chooses) and serves until the endpoint is
// released. Errors: "media server bind: {}" and "media server local_addr: {}".
Result<std::shared_ptr<MediaEndpoint>> launch_media_server(uint16_t port = 0, MediaServerLimits limits = {});

}  // namespace morvet
