// The access rules both media channels share: allowed page origins, content types, byte ranges, the
// serving plan and the header sets of their answers.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace morvet {

inline constexpr uint64_t MEDIA_CHUNK_MAX = 2097152;
inline constexpr uint64_t MEDIA_IMAGE_WHOLE_MAX = 41943040;

// The page origins that may read local media, in their fixed order.
const std::vector<std::string>& media_allowed_origins();

// Request headers by lower-case name (the channels lower-case them on the way in).
using MediaHeaders = std::map<std::string, std::string>;

// One answer, headers in the order they are sent.
struct MediaAnswer {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  const std::string* header(std::string_view name) const;
};

// A header value the rules read only when it is visible ASCII or tab; anything else counts as absent.
std::optional<std::string> visible_header(const MediaHeaders& headers, const std::string& name);

// The allowed origin equal to the request's Origin (exact bytes), or nothing.
std::optional<std::string> allowed_media_origin(const MediaHeaders& headers);

// True when the request's Origin is present, readable and not allowed: it must be refused.
bool media_origin_refused(const MediaHeaders& headers);

// Content type by the last dot of the whole path; `server_types` adds bmp, heic and avif.
std::string media_content_type(std::string_view path, bool server_types = false);

struct ByteRange {
  uint64_t start = 0;
  uint64_t end = 0;
};
std::optional<ByteRange> parse_byte_range(std::string_view value, uint64_t size);

struct MediaServePlan {
  uint64_t start = 0;
  uint64_t end = 0;
  uint64_t length = 0;
  bool partial = false;
};
// Why a plan was refused: an unsatisfiable range (416) or a status with a text.
struct MediaPlanRefusal {
  int status = 416;
  std::string text;  // empty for the unsatisfiable range
};
std::variant<MediaServePlan, MediaPlanRefusal> plan_media_response(uint64_t size, std::string_view content_type,
                                                                   const std::optional<std::string>& range);

MediaAnswer media_error_response(int status, std::string text, const MediaHeaders& request);
MediaAnswer plain_text_response(int status, std::string text);
// 204 with the CORS set for an allowed origin, else 403 "origin not allowed".
MediaAnswer media_preflight_response(const MediaHeaders& request);
// The content (or, with `head`, the head) answer of a plan.
MediaAnswer media_content_response(const MediaServePlan& plan, uint64_t size, const std::string& content_type,
                                   const std::optional<std::string>& origin, bool head, std::string body);
MediaAnswer media_unsatisfiable_response(uint64_t size, const std::optional<std::string>& origin);

}  // namespace morvet

namespace morvet {

// Reading a planned body: exactly `length` bytes from `start`, or why not. A file that ends early (it
// shrank after its size was read) is a failure, never a body padded with zeros.
struct MediaReadFault {
  enum Kind { Seek, Read, Shrank } kind = Read;
  std::string error;  // the system's text (Seek, Read)
};
std::variant<std::string, MediaReadFault> media_read_exact(int fd, uint64_t start, uint64_t length);

}  // namespace morvet
