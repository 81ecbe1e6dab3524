// Media access rules: pure computation on a request's method and headers, a path and a file size.
#include "files/media_rules.hpp"

#include <fmt/format.h>

#include <charconv>

#include "core/text_util.hpp"
#include "platform/invoke.hpp"

namespace morvet {

namespace {

// Decides whether a page may read media, which bytes of a file it gets and which headers go with
// them. An Origin is matched against a fixed list; a Range value is parsed against the file's
// size, and the planner turns the result into a serving plan or a refusal. The response builders
// then translate plan, size and origin into a status and headers. The reader at the end takes a
// start and a length and returns exactly that many bytes or a fault. Nothing is kept between calls
// except constant tables built on first use.
constexpr const char* kExposeHeaders = "content-range, accept-ranges, content-length, content-type";
constexpr const char* kTextType = "text/plain; charset=utf-8";

// Takes digits alone, so an empty string, a sign or an inner space gives nothing. A number beyond
// 64 bits is refused by from_chars instead of wrapping: 18446744073709551616 gives nothing.
std::optional<uint64_t> decimal_u64(std::string_view s) {
  if (s.empty()) return std::nullopt;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string_view trim_media_ws(std::string_view s) { return trim_unicode(s); }

}  // namespace

const std::string* MediaAnswer::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k == name) return &v;
  }
  return nullptr;
}

const std::vector<std::string>& media_allowed_origins() {
  // Built once by the first caller, so the returned reference stays valid while the program runs.
  static const std::vector<std::string> kOrigins = [] {
    const std::string scheme(kAppOrigin.substr(0, kAppOrigin.find("://")));
    // The front-end's development server first (a release build may be driven by it too), then the
    // three origins of the application's own pages, then plain loopback.
    return std::vector<std::string>{"http://localhost:1421",
                                    "https://localhost:1421",
                                    std::string(kAppOrigin),
                                    fmt::format("http://{}.localhost", scheme),
                                    fmt::format("https://{}.localhost", scheme),
                                    "http://localhost",
                                    "https://localhost"};
  }();
  return kOrigins;
}

std::optional<std::string> visible_header(const MediaHeaders& headers, const std::string& name) {
  auto it = headers.find(name);
  if (it == headers.end() || !is_visible_ascii_or_tab(it->second)) return std::nullopt;
  return it->second;
}

std::optional<std::string> allowed_media_origin(const MediaHeaders& headers) {
  auto origin = visible_header(headers, "origin");
  if (!origin) return std::nullopt;
  for (const auto& o : media_allowed_origins()) {
    if (o == *origin) return o;
  }
  return std::nullopt;
}

bool media_origin_refused(const MediaHeaders& headers) {
  // False also covers a request with no Origin, so it doesn't mean "allowed"; a caller that needs
  // a permitted origin must ask allowed_media_origin.
  return visible_header(headers, "origin").has_value() && !allowed_media_origin(headers);
}

std::string media_content_type(std::string_view path, bool server_types) {
  static const std::map<std::string, std::string, std::less<>> kTypes = {
      {"mp4", "video/mp4"},  {"m4v", "video/mp4"},       {"mov", "video/quicktime"}, {"mkv", "video/x-matroska"},
      {"webm", "video/webm"}, {"mp3", "audio/mpeg"},      {"wav", "audio/wav"},       {"ogg", "audio/ogg"},
      {"oga", "audio/ogg"},   {"m4a", "audio/mp4"},       {"aac", "audio/aac"},       {"flac", "audio/flac"},
      {"pdf", "application/pdf"}, {"png", "image/png"},   {"jpg", "image/jpeg"},      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},   {"webp", "image/webp"},     {"svg", "image/svg+xml"}};
  static const std::map<std::string, std::string, std::less<>> kServerTypes = {
      {"bmp", "image/bmp"}, {"heic", "image/heic"}, {"avif", "image/avif"}};
  const size_t dot = path.rfind('.');
  // Without a dot the whole path is taken as the extension, so a file named just "mp4" is
  // video/mp4. A dot in a directory counts too: "/a.b/clip" yields "b/clip", which matches nothing
  // and falls through to the generic type.
  const std::string ext = ascii_lower(dot == std::string_view::npos ? path : path.substr(dot + 1));
  if (auto it = kTypes.find(ext); it != kTypes.end()) return it->second;
  if (server_types) {
    if (auto it = kServerTypes.find(ext); it != kServerTypes.end()) return it->second;
  }
  return "application/octet-stream";
}

// Both ends of the result are inclusive and lie inside the file. Nothing means malformed as well
// as out of reach; the caller can't tell the two apart.
std::optional<ByteRange> parse_byte_range(std::string_view value, uint64_t size) {
  std::string_view v = trim_media_ws(value);
  if (!starts_with(v, "bytes=")) return std::nullopt;
  v = trim_media_ws(v.substr(6));
  // Of a list such as "bytes=0-99,200-299" the first range is taken and the rest dropped.
  v = trim_media_ws(v.substr(0, v.find(',')));
  if (starts_with(v, "-")) {
    auto n = decimal_u64(v.substr(1));
    if (!n || size == 0 || *n == 0) return std::nullopt;
    // The suffix form counts from the end: "-200" of 1000 bytes is 800-999, and "-5000" is clamped
    // to 0-999 so the subtraction can't wrap.
    return ByteRange{*n > size ? 0 : size - *n, size - 1};
  }
  const size_t dash = v.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  auto a = decimal_u64(v.substr(0, dash));
  // Also turns away every range on an empty file, which keeps size - 1 below from wrapping.
  if (!a || *a >= size) return std::nullopt;
  const std::string_view tail = v.substr(dash + 1);
  uint64_t requested;
  if (tail.empty()) {
    // An open end asks for one chunk: "bytes=1000-" requests up to 1000 + 2097151 = 2098151. The
    // comparison saturates the sum near the 64-bit limit.
    requested = *a > UINT64_MAX - (MEDIA_CHUNK_MAX - 1) ? UINT64_MAX : *a + (MEDIA_CHUNK_MAX - 1);
  } else {
    auto e = decimal_u64(tail);
    if (!e) return std::nullopt;
    requested = *e;
  }
  uint64_t end = std::min(requested, size - 1);
  // Refuses a reversed range such as "500-100"; the length computed later as end - start + 1
  // relies on this.
  if (end < *a) return std::nullopt;
  // An explicit end is held to one chunk as well: "bytes=0-4999999" of a 5000000-byte file becomes
  // 0-2097151, and the client asks again for the rest.
  const uint64_t cap = *a > UINT64_MAX - (MEDIA_CHUNK_MAX - 1) ? UINT64_MAX : *a + (MEDIA_CHUNK_MAX - 1);
  return ByteRange{*a, std::min(end, cap)};
}

std::variant<MediaServePlan, MediaPlanRefusal> plan_media_response(uint64_t size, std::string_view content_type,
                                                                   const std::optional<std::string>& range) {
  // A Range value with unreadable bytes is ignored, and the plan is made as if none had been sent.
  if (range && is_visible_ascii_or_tab(*range)) {
    auto r = parse_byte_range(*range, size);
    if (!r) return MediaPlanRefusal{416, ""};
    const uint64_t length = r->end - r->start + 1;
    // Ranges with a start arrive already capped, so this concerns the suffix form, whose length
    // parse_byte_range leaves as asked.
    if (length > MEDIA_CHUNK_MAX) return MediaPlanRefusal{500, "chunk too large"};
    return MediaServePlan{r->start, r->end, length, true};
  }
  // An empty file has no last byte, so it must be settled before size - 1 is used below.
  if (size == 0) return MediaServePlan{0, 0, 0, false};
  const bool image = starts_with(content_type, "image/");
  // A large file that isn't an image is answered with its first chunk as a partial answer even
  // though no range was asked for: 5000000 bytes of video give 0-2097151. A file of exactly
  // 2097152 bytes still goes whole.
  if (!image && size > MEDIA_CHUNK_MAX) return MediaServePlan{0, MEDIA_CHUNK_MAX - 1, MEDIA_CHUNK_MAX, true};
  // Only an image can be this large here, since other types above one chunk have already returned.
  if (size > MEDIA_IMAGE_WHOLE_MAX) return MediaPlanRefusal{413, "file too large"};
  return MediaServePlan{0, size - 1, size, false};
}

MediaAnswer media_error_response(int status, std::string text, const MediaHeaders& request) {
  MediaAnswer a;
  a.status = status;
  a.headers.emplace_back("content-type", kTextType);
  if (auto o = allowed_media_origin(request)) a.headers.emplace_back("access-control-allow-origin", *o);
  a.body = std::move(text);
  return a;
}

MediaAnswer plain_text_response(int status, std::string text) {
  MediaAnswer a;
  a.status = status;
  a.headers.emplace_back("content-type", kTextType);
  a.headers.emplace_back("cache-control", "no-store");
  a.body = std::move(text);
  return a;
}

MediaAnswer media_preflight_response(const MediaHeaders& request) {
  auto origin = allowed_media_origin(request);
  if (!origin) return media_error_response(403, "origin not allowed", request);
  MediaAnswer a;
  a.status = 204;
  // The answer names one origin out of several, so "vary" keeps a cache from reusing it for
  // another.
  a.headers = {{"access-control-allow-origin", *origin},
               {"access-control-allow-methods", "GET, HEAD, OPTIONS"},
               {"access-control-allow-headers", "range, content-type, accept, origin"},
               {"access-control-expose-headers", kExposeHeaders},
               {"accept-ranges", "bytes"},
               {"vary", "Origin"}};
  return a;
}

MediaAnswer media_content_response(const MediaServePlan& plan, uint64_t size, const std::string& content_type,
                                   const std::optional<std::string>& origin, bool head, std::string body) {
  MediaAnswer a;
  a.status = plan.partial ? 206 : 200;
  a.headers.emplace_back("content-type", content_type);
  a.headers.emplace_back("accept-ranges", "bytes");
  // With `head` the body isn't sent, so the length comes from the plan; otherwise it is the size
  // of the body actually handed over.
  a.headers.emplace_back("content-length", std::to_string(head ? plan.length : body.size()));
  a.headers.emplace_back("access-control-expose-headers", kExposeHeaders);
  if (!head) a.headers.emplace_back("cache-control", "no-cache");
  if (origin) a.headers.emplace_back("access-control-allow-origin", *origin);
  if (plan.partial && size != 0)
    a.headers.emplace_back("content-range", fmt::format("bytes {}-{}/{}", plan.start, plan.end, size));
  if (!head) a.body = std::move(body);
  return a;
}

MediaAnswer media_unsatisfiable_response(uint64_t size, const std::optional<std::string>& origin) {
  MediaAnswer a;
  a.status = 416;
  a.headers.emplace_back("content-range", fmt::format("bytes */{}", size));
  a.headers.emplace_back("accept-ranges", "bytes");
  if (origin) a.headers.emplace_back("access-control-allow-origin", *origin);
  return a;
}

}  // namespace morvet

#include <unistd.h>

#include <cerrno>

#include "core/file_io.hpp"

namespace morvet {

// Moves the descriptor's file offset, so two reads must not share one descriptor at the same time.
// The descriptor stays open and belongs to the caller. The buffer is allocated at full length up
// front, so `length` should come from a bounded plan.
std::variant<std::string, MediaReadFault> media_read_exact(int fd, uint64_t start, uint64_t length) {
  if (::lseek(fd, static_cast<off_t>(start), SEEK_SET) < 0) return MediaReadFault{MediaReadFault::Seek, errno_text(errno)};
  std::string buf(length, '\0');
  size_t got = 0;
  // One read may return fewer bytes than asked, so the loop continues from where the last one
  // stopped.
  while (got < length) {
    const ssize_t n = ::read(fd, buf.data() + got, length - got);
    if (n < 0) {
      // A signal interrupted the call before any byte arrived; the same read is simply repeated.
      if (errno == EINTR) continue;
      return MediaReadFault{MediaReadFault::Read, errno_text(errno)};
    }
    if (n == 0) return MediaReadFault{MediaReadFault::Shrank, "the file shrank while it was read"};
    got += static_cast<size_t>(n);
  }
  return buf;
}

}  // namespace morvet
