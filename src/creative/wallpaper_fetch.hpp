// Saving one wallpaper candidate into the library: a media link downloaded into the source's day folder,
// or a local file already in the path scope reported as it is.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"
#include "net/http_fetcher.hpp"

namespace morvet {

struct WallpaperFetchResult {
  std::string path, mime;
  uint64_t bytes = 0;
  std::string name;
};
Json to_json(const WallpaperFetchResult& r);

// The file extension for a download: from the content type, else the link's last path segment, else "jpg".
std::string media_extension_for(std::string_view content_type, std::string_view url);
// "image/jpeg", ..., "video/webm", or "application/octet-stream".
std::string mime_for_extension(std::string_view extension);

// The saved (or local) file, or "url_blocked", "download_failed: ...", "write: ...".
Result<WallpaperFetchResult> wallpaper_fetch_media(const std::string& url, const std::optional<std::string>& source,
                                                   const HttpClientFactory& clients);

}  // namespace morvet
