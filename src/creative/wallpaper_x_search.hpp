// The wallpaper search on X: one headless agent run with the search prompt and schema, its answer read
// as wallpaper items, and a small request per image that proves the address serves an image.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "creative/wallpaper_items.hpp"
#include "net/http_fetcher.hpp"

namespace morvet {

extern const std::string kXImageSearchSchema;

// The agent's instructions for the trimmed topic and the sort label ("Top" or "Latest").
std::string x_wallpaper_search_prompt(std::string_view query, std::string_view sort_label);
// "Latest" for "latest" or "Latest", else "Top".
std::string x_search_sort_label(const std::optional<std::string>& sort);

// The search worker: the items (source "x"), or an error code with an optional message.
WallpaperItemsResult run_x_wallpaper_search(const std::string& query, const std::optional<std::string>& sort);
// The items whose link is http(s) wallpaper media, in order.
std::vector<WallpaperItem> retain_web_image_items(std::vector<WallpaperItem> items);
// Whether the first bytes of the address are an image (or plain binary data) worth offering.
std::pair<bool, WallpaperItem> probe_wallpaper_image(const std::string& url, HttpFetcher& client, WallpaperItem item);

// The whole command: search, then every image checked at once; unreachable ones are dropped.
WallpaperItemsResult wallpaper_x_search(const std::string& query, const std::optional<std::string>& sort,
                                        const HttpClientFactory& clients);

}  // namespace morvet
