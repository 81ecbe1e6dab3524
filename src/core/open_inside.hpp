// Opening a file below a folder's descriptor, so that what is read or written is what lies inside it.
#pragma once
#include <fcntl.h>
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/folder_names.hpp"
#include "core/scoped_fd.hpp"

namespace morvet {

// Links met on the way: none at all, or those whose targets stay inside the folder.
enum class InsideLinks { Refuse, Inside };

struct InsideOpen {
  // For the last component; O_NOFOLLOW and O_CLOEXEC are always added.
  int flags = O_RDONLY;
  mode_t mode = 0600;  // with O_CREAT
  InsideLinks links = InsideLinks::Refuse;
  // Folders on the way that are missing are made (mode 0755) and entered without following a link.
  bool make_dirs = false;
  // The folder's path as the caller named it: an absolute link target below it (or below the folder's
  // real path) stays inside.
  std::filesystem::path root;
};

struct OpenedInside {
  ScopedFd fd{-1};
  // Where the opened entry lies below the folder, links resolved.
  std::filesystem::path place;
};

// Opens `rel` below the folder open as `dir_fd` and never leaves it: ".." above the folder is EXDEV, a
// link is ELOOP unless `how.links` allows it and its target stays inside; the last component is never
// followed as a link (it is resolved inside instead). openat2 (RESOLVE_BENEATH, RESOLVE_NO_SYMLINKS)
// first, the descriptor walk where the kernel lacks it or a link inside must be followed. An errno on
// failure.
std::expected<OpenedInside, int> open_inside(int dir_fd, const std::filesystem::path& rel, const InsideOpen& how = {});

// The same by an O_NOFOLLOW walk from `dir_fd` alone, component by component (tests run it directly).
std::expected<OpenedInside, int> open_inside_walk(int dir_fd, const std::filesystem::path& rel,
                                                  const InsideOpen& how = {});

// Replaces the file `name` of the folder open as `dir_fd` with `bytes` in one step: a new file made
// there (never through a link), flushed, renamed over `name`, the folder flushed. `mode` gives the new
// file's bits exactly; without it they are 0666 less the umask. 0 or an errno; the temporary file never
// stays behind.
int replace_file_in_folder(int dir_fd, const std::string& name, std::string_view bytes,
                           std::optional<mode_t> mode = std::nullopt);

// A folder to walk from, by its path (links followed); an errno on failure.
std::expected<ScopedFd, int> open_folder(const std::filesystem::path& path);

// The path the system gives for an open descriptor; empty when it has none.
std::filesystem::path fd_path(int fd);

}  // namespace morvet
