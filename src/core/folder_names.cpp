// The listing of a folder held open.
#include "core/folder_names.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

namespace morvet {

std::vector<std::string> folder_names(int dir_fd) {
  std::vector<std::string> names;
  const int listing = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing < 0) return names;
  DIR* d = ::fdopendir(listing);
  if (d == nullptr) {
    ::close(listing);
    return names;
  }
  while (dirent* e = ::readdir(d)) {
    const std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  ::closedir(d);
  return names;
}

}  // namespace morvet
