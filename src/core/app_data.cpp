// The per-user application data folder on Linux (XDG base directories).
#include "core/app_data.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace morvet::platform {

// Works out the folder's path without creating it or checking that it exists.
std::optional<std::filesystem::path> user_data_dir() {
  // A relative value such as "data" is passed over as if unset, and so is an empty one, whose
  // first character is the terminator.
  if (const char* x = std::getenv("XDG_DATA_HOME"); x != nullptr && x[0] == '/') {
    return std::filesystem::path(x);
  }
  std::string home;
  if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') {
    home = h;
  } else if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr && *pw->pw_dir) {
    home = pw->pw_dir;
  }
  if (home.empty()) return std::nullopt;
  return std::filesystem::path(home) / ".local" / "share";
}

}  // namespace morvet::platform
