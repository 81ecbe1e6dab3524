// Where generated images land: the saved image's record and the dated output folder.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace morvet {

struct SavedImage {
  std::string path;
  std::vector<std::string> extra_paths;
  std::string mime;
  uint64_t bytes = 0;
  std::string prompt;
  std::string source;
};

// <app home>/conjure/<local date>, or wallpapers/conjure/<local date> for a wallpaper; created when missing.
std::filesystem::path conjure_output_dir(bool wallpaper);

}  // namespace morvet
