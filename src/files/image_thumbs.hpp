// JPEG thumbnails of local pictures and web images, cached under cache/image-thumbs by a digest of what
// identifies the source.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "agent_env/proxy.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "files/image_codec.hpp"
#include "net/http_fetcher.hpp"

namespace morvet {

inline constexpr uint32_t kThumbMaxSide = 480;
inline constexpr uint64_t kThumbSmallSourceMaxBytes = 98304;
inline constexpr uint64_t kRemoteImageMaxBytes = 12582912;
inline constexpr uint64_t kCachedFileMinBytes = 32;
inline constexpr int kThumbJpegQuality = 78;

struct ImageThumbResult {
  std::string thumbPath;
  bool fromCache = false;
  uint32_t width = 0;
  uint32_t height = 0;
  bool isOriginal = false;
};
void to_json(Json& j, const ImageThumbResult& r);

// sha256(sha256(material)), the first 20 bytes in lower-case hex.
std::string thumb_key_hex(std::string_view material);
std::string local_thumb_key_material(const std::filesystem::path& resolved, uint64_t mtime_secs, uint64_t size);
std::string remote_thumb_key_material(std::string_view trimmed_url);
// <app home>/cache/image-thumbs/<key>.jpg (the folder is created on the way).
std::filesystem::path image_thumb_path(std::string_view key);

// A regular file of at least 32 bytes: a usable cached thumbnail or poster.
bool cached_image_present(const std::filesystem::path& p);
// Seconds since 1970 of the modification time (0 before 1970).
uint64_t file_mtime_secs(const std::filesystem::file_time_type& t);

// Decodes, scales, encodes and stores the thumbnail through a temporary file of this call's own; the
// source's size.
Result<ImageSize> write_image_thumb(std::string_view bytes, const std::filesystem::path& cache_file);

// `pathOrUrl` trimmed: an http(s) address goes through `clients` (proxy applied, loopback, private
// and link-local addresses refused on every hop), anything else is a path in the path scope.
Result<ImageThumbResult> image_thumb_task(std::string_view path_or_url,
                                          const HttpClientFactory& clients = curl_client_factory());

}  // namespace morvet
