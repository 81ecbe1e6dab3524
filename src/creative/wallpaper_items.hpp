// Wallpaper candidates read from a headless agent's answer, and the media-link rules the wallpaper
// features share: X links at original size, acceptable wallpaper media, downloadable hosts, short hashes
// and the library's dated folders.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace morvet {

struct WallpaperItem {
  std::string id, thumbUrl, fullUrl, kind;
  std::optional<uint32_t> width, height;
  std::string source;
  std::optional<std::string> username, postUrl, textPreview;
  std::optional<int64_t> likes;
  std::optional<std::string> localPath, prompt;
};
// Absent members are left out, never written as null.
Json to_json(const WallpaperItem& item);

// What the wallpaper searches and the wallpaper image answer: the items, or a failure's code and message.
struct WallpaperItemsResult {
  std::vector<WallpaperItem> items;
  std::optional<std::string> errorCode, message;
};
Json to_json(const WallpaperItemsResult& result);

// The items value ({"items": [...]}) an answer holds: the whole text, its "structuredOutput" or "text"
// envelope, a fenced block, embedded objects, or, last, the media links found in the prose.
std::optional<Json> parse_agent_items_json(std::string_view answer);
// The items of an array or of an items value, one per distinct media link, tagged with `source`.
std::vector<WallpaperItem> wallpaper_items_from_value(const Json& value, const std::string& source);
// {"items": [{"fullUrl", "kind": "image"}...]} of the acceptable media links in a text; nothing when none.
std::optional<Json> scan_urls_as_items(std::string_view text);

// An X image link in its original-size form (":orig", or the query's name=orig); other links trimmed.
std::string normalize_x_media_url(std::string_view url);
// Whether the link is wallpaper media: a downloadable host, a media path, no avatar, banner or emoji.
bool is_wallpaper_media_url(std::string_view url);
// Whether media may be downloaded from the link's host (http or https only).
bool is_allowed_media_host(std::string_view url);

// The first four bytes of the text's SHA-256 as lowercase hex without leading zeros.
std::string short_hash(std::string_view text);
// <wallpapers>/<source>/<local date>, created when missing (errors ignored).
std::filesystem::path wallpaper_day_dir(std::string_view source);

// "image/png", "image/jpeg", "image/webp", "image/gif", "video/mp4" or "video/webm" by the first bytes;
// nothing for anything else.
std::optional<std::string> media_type_of_bytes(std::string_view head);
// The same for the first bytes of a file.
std::optional<std::string> media_type_of_file(const std::filesystem::path& file);

}  // namespace morvet
