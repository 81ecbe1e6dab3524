// The dated output folder of generated images.
#include "creative/conjure_output.hpp"

#include <system_error>

#include "core/paths.hpp"
#include "core/time_format.hpp"

namespace morvet {

namespace fs = std::filesystem;

// Builds the folder path from the local date and creates it. A creation error is dropped, so the
// path comes back even when no folder exists.
fs::path conjure_output_dir(bool wallpaper) {
  const fs::path dir = (wallpaper ? app_home_dir() / "wallpapers" / "conjure" : app_home_dir() / "conjure") /
                       local_time_text("%Y-%m-%d");
  std::error_code ec;
  fs::create_directories(dir, ec);
  return dir;
}

}  // namespace morvet
