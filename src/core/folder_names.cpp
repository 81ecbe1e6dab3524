// The listing of a folder held open, and its emptying through descriptors.
#include "core/folder_names.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/scoped_fd.hpp"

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

int empty_folder_at(int dir, const FolderJudge& enter) {
  const int listing = ::dup(dir);
  if (listing < 0) return errno;
  DIR* d = ::fdopendir(listing);
  if (d == nullptr) {
    const int err = errno;
    ::close(listing);
    return err;
  }
  std::vector<std::string> names;
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    const std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  const int read_err = errno;
  ::closedir(d);
  if (read_err != 0) return read_err;
  for (const std::string& n : names) {
    struct stat st {};
    if (::fstatat(dir, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return errno;
    }
    if (S_ISDIR(st.st_mode)) {
      ScopedFd sub(::openat(dir, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (sub.fd < 0) return errno;
      // Judged by what was opened: another folder put at the name since it was looked at is not emptied.
      struct stat opened {};
      if (::fstat(sub.fd, &opened) != 0) return errno;
      if (opened.st_dev != st.st_dev || opened.st_ino != st.st_ino || (enter && !enter(sub.fd))) return EPERM;
      if (int err = empty_folder_at(sub.fd, enter); err != 0) return err;
      if (::unlinkat(dir, n.c_str(), AT_REMOVEDIR) != 0) return errno;
    } else if (::unlinkat(dir, n.c_str(), 0) != 0 && errno != ENOENT) {
      return errno;
    }
  }
  return 0;
}

}  // namespace morvet
