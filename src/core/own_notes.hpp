// Reading back the app's own small notes (a cut delete's note, the temporaries' mark and notes, the chat
// bridge's notes): opened without blocking or following a link, judged by what was opened, capped.
#pragma once
#include <fcntl.h>

#include <cstddef>
#include <filesystem>
#include <string>

namespace morvet {

struct OwnNote {
  enum class Kind {
    Read,      // `text` holds the whole file
    Missing,   // nothing of that name
    NotANote,  // a link, a FIFO, a folder, a device: none of ours (logged)
    TooLarge,  // a regular file past the cap (logged)
    Failed,    // it could not be opened or read (logged)
  };
  Kind kind = Kind::Missing;
  std::string text;
  bool read() const { return kind == Kind::Read; }
};

// The note `name` below the folder open as `dir_fd` (AT_FDCWD: `name` as a path). Opened with O_NONBLOCK
// and O_NOFOLLOW, so that a FIFO or a device put at the name never holds the caller and a link is never
// followed; only a regular file of at most `cap` bytes is read.
OwnNote read_own_note(int dir_fd, const std::filesystem::path& name, size_t cap);
inline OwnNote read_own_note(const std::filesystem::path& path, size_t cap) {
  return read_own_note(AT_FDCWD, path, cap);
}

}  // namespace morvet
