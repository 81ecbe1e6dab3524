// The "media" URI scheme: its worker pool (four threads behind a queue of 48) and the request handler.
#pragma once
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "files/media_rules.hpp"
#include "platform/shell.hpp"

namespace morvet {

inline constexpr size_t MEDIA_WORKER_COUNT = 4;
inline constexpr size_t MEDIA_QUEUE_CAPACITY = 48;

struct MediaJob {
  platform::UriRequest request;
  platform::UriResponder responder;
};

// The answer to one request of the scheme (never fails; every path ends in one answer).
MediaAnswer handle_media_protocol_request(const platform::UriRequest& request);

// The requested path of a media URL: the URL's path without its one leading "/", percent-decoded with
// "+" as a space; nothing when there is none.
std::optional<std::string> media_url_path(std::string_view uri);

// Hands an answer to the shell; a fault inside the responder is logged and contained.
void respond_media(const platform::UriResponder& responder, MediaAnswer answer);

// Workers behind a bounded queue; `build` makes each answer, and a fault inside it becomes 500
// "media handler error" without ending the worker. A full queue answers 503 "media busy".
class MediaProtocolPool {
 public:
  using Builder = std::function<MediaAnswer(const platform::UriRequest&)>;
  MediaProtocolPool(size_t workers, size_t capacity, Builder build);
  void dispatch(MediaJob job);
  ~MediaProtocolPool();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// The scheme's callback: queues the request on the process-wide pool (started by the first request).
void media_protocol_handler(const platform::UriRequest& request, platform::UriResponder responder);

// The running loopback server's token: windows other than the main and session windows must give it.
void set_media_scheme_token(const std::string& token);

}  // namespace morvet
