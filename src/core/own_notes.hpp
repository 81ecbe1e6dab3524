// The app's own small notes and lists (a cut delete's note, the temporaries' mark and notes, the chat
// bridge's notes): read back opened without blocking or following a link, judged by what was opened,
// capped; appended to and emptied only where what was opened is provably the app's.
#pragma once
#include <fcntl.h>
#include <sys/stat.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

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

// Why the opened file `st` describes is not one the app may change in place, or nullopt when it is: a
// regular file of this process's user with no other name. A hard link the user made elsewhere, or a file
// of another user put at the name, keeps its bytes.
std::optional<std::string> not_own_file(const struct stat& st);

// Appends `lines` (each ending in a line break) to the note or list at `path`, made 0600 when missing:
// opened without blocking or following a link, written only when not_own_file passes what was opened. A
// last line a crash cut (no line break at its end) is ended first, so the first line appended stands on
// a line of its own. Flushed; a new file's name flushed with its folder. The error says why.
Status append_own_note(const std::filesystem::path& path, std::string_view lines);

// Empties the note or list at `path` the same way (a missing one is left missing): judged before a byte
// of it is cut.
Status empty_own_note(const std::filesystem::path& path);

}  // namespace morvet
