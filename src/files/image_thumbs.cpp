// JPEG thumbnails of local pictures and web images and their cache.
#include "files/image_thumbs.hpp"
#include "files/preview.hpp"

#include <fmt/format.h>

#include <chrono>

#include "core/file_io.hpp"
#include "core/paths.hpp"
#include "core/sha256.hpp"
#include "core/text_util.hpp"
#include "net/status_text.hpp"
#include "stores/path_scope.hpp"

namespace morvet {

namespace fs = std::filesystem;

namespace {

// Turns a path or web address into a small JPEG on disk and reports where it lies and how large
// the picture is. image_thumb_task trims the text and picks the remote or the local route; both
// build a key from what identifies the source, look for a finished file under that key, and only
// on a miss pass the bytes to write_image_thumb. Local files that are already small skip the cache
// and are returned as they are. The cache folder is the state that calls share, and finished files
// get there by replacement.
constexpr std::string_view kRemoteTooLarge = "remote image too large";

// Least significant byte first whatever the host's byte order, so a key does not depend on the
// machine. The width is fixed at eight bytes, zeros included.
void append_u64_le(std::string& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

void append_u32_le(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// Two digits make one byte, so the 64 digits of a SHA-256 text give 32 bytes. An odd last digit
// would be dropped.
std::string hex_to_bytes(std::string_view hex) {
  std::string out;
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

// Judges the name alone, ignoring case. The list is wider than the signatures the decoder knows: a
// large BMP passes here and then fails in make_jpeg_thumbnail, while a small one is returned as
// the original with size 0×0.
bool thumb_image_extension(const fs::path& p) {
  const auto ext = file_extension(p.filename().string());
  if (!ext) return false;
  const std::string lower = ascii_lower(*ext);
  for (const char* ok : {"png", "jpg", "gif", "bmp", "tif", "jpeg", "webp", "tiff", "heic", "avif"}) {
    if (lower == ok) return true;
  }
  return false;
}

// An unreadable or unrecognised picture gives 0×0 instead of an error, so a missing size does not
// cost the caller the path it already has.
ImageSize size_or_zero(const Result<std::string>& bytes) {
  if (!bytes) return {};
  auto s = encoded_image_size(*bytes);
  return s ? *s : ImageSize{};
}

std::string thumb_slashes(std::string text) {
  for (auto& c : text) {
    if (c == '\\') c = '/';
  }
  return text;
}

// "download status 404 Not Found", or the code and "<unknown status code>".
std::string download_status_text(long status) {
  std::string t = net::http_status_text(status);
  // A text equal to the bare digits carries no reason phrase, so the marker is added in its place.
  if (t == std::to_string(status)) t += " <unknown status code>";
  return "download status " + t;
}

Result<ImageThumbResult> remote_image_thumb(const std::string& url, const HttpClientFactory& clients) {
  if (url.find("127.0.0.1") != std::string::npos || url.find("localhost") != std::string::npos) {
    return fail("loopback url not allowed here");
  }
  const fs::path cache = image_thumb_path(thumb_key_hex(remote_thumb_key_material(url)));
  if (cached_image_present(cache)) {
    // On a hit only the stored JPEG is at hand, so the size reported is the thumbnail's; after a
    // download it is the source's.
    const ImageSize s = size_or_zero(read_whole_file(cache, kContentFileCap));
    return ImageThumbResult{path_text(cache), true, s.width, s.height, false};
  }
  HttpClientOptions options;
  options.connect_timeout = std::chrono::seconds(20);
  options.total_timeout = std::chrono::seconds(20);
  options.follow_redirects = true;
  options.max_redirects = 5;
  options.protocols = "http,https";
  options.address_allowed = is_public_address;
  auto client = clients(options);
  if (!client) return fail(fmt::format("http client: {}", client.error()));
  std::string body;
  std::optional<long> status;
  auto on_head = [&](const HttpResponseHead& h) -> Status {
    status = h.status;
    if (!h.success()) return fail(download_status_text(h.status));
    // Refuses an oversized picture before its body arrives. The length may be absent, so on_chunk
    // counts the bytes as well.
    if (h.content_length && *h.content_length > kRemoteImageMaxBytes) return fail(std::string(kRemoteTooLarge));
    return {};
  };
  auto on_chunk = [&](std::string_view c) -> Status {
    // Tested before appending, so the body never grows past the limit, even by one chunk.
    if (body.size() + c.size() > kRemoteImageMaxBytes) return fail(std::string(kRemoteTooLarge));
    body.append(c);
    return {};
  };
  auto r = (*client)->stream(url, {{"Accept", "image/*,*/*;q=0.8"}}, on_head, on_chunk);
  if (!r) {
    const FetchFailure& f = r.error();
    // These texts come from on_head and on_chunk and are already complete, so they get no prefix.
    if (f.kind == FetchFailure::Kind::Callback) return fail(f.text);
    if (f.kind == FetchFailure::Kind::Body) return fail(fmt::format("download body: {}", f.text));
    return fail(fmt::format("download: {}", f.text));
  }
  if (body.empty()) return fail("empty remote image");
  auto size = write_image_thumb(body, cache);
  if (!size) return fail(size.error());
  return ImageThumbResult{path_text(cache), false, size->width, size->height, false};
}

Result<ImageThumbResult> local_image_thumb(std::string_view text) {
  auto source = resolve_scoped_path(text);
  if (!source) return fail(source.error());
  if (!thumb_image_extension(*source)) return fail("not an image file");
  // Read and judged from what was opened (no link on its way, no private file), never the name again.
  auto opened = open_scoped_path(source->string());
  if (!opened) return fail(opened.error());
  const uint64_t size = static_cast<uint64_t>(opened->st.st_size);
  const uint64_t mtime_secs = opened->st.st_mtim.tv_sec < 0 ? 0 : static_cast<uint64_t>(opened->st.st_mtim.tv_sec);
  // Rewinds first because reading moves the descriptor's offset; every read here starts at the
  // first byte.
  auto read_source = [&] {
    ::lseek(opened->fd.fd, 0, SEEK_SET);
    return read_whole_fd(opened->fd.fd, kContentFileCap);
  };
  // Up to 96 KiB the picture serves as its own thumbnail and no cache file is made. An empty file
  // falls through and, without a cached thumbnail, ends as "empty image".
  if (size >= 1 && size <= kThumbSmallSourceMaxBytes) {
    const ImageSize s = size_or_zero(read_source());
    return ImageThumbResult{path_text(*source), true, s.width, s.height, true};
  }
  // Time and size are part of the key, so an edited picture gets a new cache file and the old one
  // is no longer looked up.
  const fs::path cache = image_thumb_path(thumb_key_hex(local_thumb_key_material(*source, mtime_secs, size)));
  if (cached_image_present(cache)) {
    const ImageSize s = size_or_zero(read_source());
    return ImageThumbResult{path_text(cache), true, s.width, s.height, false};
  }
  auto bytes = read_source();
  if (!bytes) return fail(fmt::format("read image: {}", bytes.error()));
  if (bytes->empty()) return fail("empty image");
  auto made = write_image_thumb(*bytes, cache);
  if (!made) return fail(made.error());
  return ImageThumbResult{path_text(cache), false, made->width, made->height, false};
}

}  // namespace

void to_json(Json& j, const ImageThumbResult& r) {
  j = Json{{"thumbPath", r.thumbPath}, {"fromCache", r.fromCache}, {"width", r.width}, {"height", r.height},
           {"isOriginal", r.isOriginal}};
}

std::string thumb_key_hex(std::string_view material) {
  // The second digest runs over the 32 raw bytes of the first, not over its hex text; hashing the
  // text would change every key and orphan the files already cached.
  const std::string first = hex_to_bytes(sha256_hex(material));
  return sha256_hex(first).substr(0, 40);
}

// The zero bytes keep the variable-length path apart from the fixed-width numbers, and the "local"
// tag keeps these keys apart from remote ones. The maximum side goes in last, 480 as e0 01 00 00,
// so changing that constant leads to new files.
std::string local_thumb_key_material(const fs::path& resolved, uint64_t mtime_secs, uint64_t size) {
  std::string m("local");
  m.push_back('\0');
  m += thumb_slashes(path_text(resolved));
  m.push_back('\0');
  append_u64_le(m, mtime_secs);
  append_u64_le(m, size);
  m.push_back('\0');
  append_u32_le(m, kThumbMaxSide);
  return m;
}

std::string remote_thumb_key_material(std::string_view trimmed_url) {
  std::string m("remote");
  m.push_back('\0');
  m += trimmed_url;
  m.push_back('\0');
  append_u32_le(m, kThumbMaxSide);
  return m;
}

fs::path image_thumb_path(std::string_view key) {
  const fs::path dir = app_home_dir() / "cache" / "image-thumbs";
  std::error_code ec;
  // A failure is ignored here because a lookup can simply miss; write_image_thumb creates the
  // folder again and reports the error.
  fs::create_directories(dir, ec);
  return dir / (std::string(key) + ".jpg");
}

bool cached_image_present(const fs::path& p) {
  std::error_code ec;
  if (!fs::is_regular_file(p, ec)) return false;
  const auto size = fs::file_size(p, ec);
  // On error file_size returns the largest value of its type, which would pass the minimum, so the
  // error code is tested first.
  return !ec && size >= kCachedFileMinBytes;
}

uint64_t file_mtime_secs(const fs::file_time_type& t) {
  const auto sys = std::chrono::file_clock::to_sys(t);
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(sys.time_since_epoch()).count();
  return secs < 0 ? 0 : static_cast<uint64_t>(secs);
}

Result<ImageSize> write_image_thumb(std::string_view bytes, const fs::path& cache_file) {
  auto thumb = make_jpeg_thumbnail(bytes, kThumbMaxSide, kThumbJpegQuality);
  if (!thumb) return fail(thumb.error());
  std::error_code ec;
  fs::create_directories(cache_file.parent_path(), ec);
  if (ec) return fail(fmt::format("create thumb dir: {}", ec.message()));
  // Each call writes a temporary file of its own, so two calls for one picture never mix their bytes
  // and the cache file is always one whole JPEG.
  if (auto st = replace_whole_file(cache_file, thumb->jpeg, std::nullopt, "partial"); !st) {
    const std::string& e = st.error();
    // 19 and 12 are the lengths of the two prefixes being replaced, so only the cause follows the
    // new wording.
    if (e.starts_with("rename into place: ")) return fail("rename thumb: " + e.substr(19));
    if (e.starts_with("write temp: ")) return fail("write thumb: " + e.substr(12));
    return fail("write thumb: " + e);
  }
  return thumb->source;
}

Result<ImageThumbResult> image_thumb_task(std::string_view path_or_url, const HttpClientFactory& clients) {
  const std::string text(trim_unicode(path_or_url));
  if (text.empty()) return fail("empty path");
  if (text.starts_with("https://") || text.starts_with("http://")) return remote_image_thumb(text, clients);
  return local_image_thumb(text);
}

}  // namespace morvet
