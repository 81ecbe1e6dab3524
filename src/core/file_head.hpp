// The reader of a file's first bytes: opened as the whole-file door opens (without blocking, a regular
// file only, judged on its descriptor), and no more than a bound read from its start.
#pragma once
#include <fcntl.h>

#include <cstddef>
#include <filesystem>

#include "core/whole_file.hpp"

namespace morvet {

// The first `limit` bytes of `name` below the folder open as `dir_fd` (AT_FDCWD: `name` as a path), in
// `text` when Read. `how.cap` bounds the file's length as judged at the open (a longer one is TooLarge);
// what is held is `limit` at most, however long the file. A FIFO or a device exchanged in at the name is
// refused at its open, never waited on; a refusal other than Missing is logged unless `how.quiet`.
WholeFile read_file_head(int dir_fd, const std::filesystem::path& name, size_t limit, const WholeFileHow& how);
inline WholeFile read_file_head(const std::filesystem::path& path, size_t limit, const WholeFileHow& how) {
  return read_file_head(AT_FDCWD, path, limit, how);
}

}  // namespace morvet
