// The wallpaper library under the application home: its folders and the walk that lists its files.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"

namespace morvet {

struct WallpaperEntry {
  std::string path, name, source, kind;
  uint64_t bytes = 0;
  uint64_t modifiedMs = 0;
};
Json to_json(const WallpaperEntry& e);

// <app home>/wallpapers, created when missing (errors ignored).
std::filesystem::path wallpapers_dir();
// The application home and the library's "x", "conjure" and "library" folders; errors ignored.
void ensure_wallpaper_dirs();
// Every image or video file below `root`, depth first; links are followed only when they lead to a place
// inside `root`, and a folder reached twice is walked once.
void collect_wallpaper_files(const std::filesystem::path& root, std::vector<WallpaperEntry>& out);
// The newest `limit` files (absent: 48; clamped to 1..200), each registered with the path scope.
std::vector<WallpaperEntry> list_wallpaper_library(std::optional<uint32_t> limit);

}  // namespace morvet
