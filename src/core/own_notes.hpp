// The app's own small notes and lists (a cut delete's note, the temporaries' mark and notes, the chat
// bridge's notes): read back opened without blocking or following a link, judged by what was opened,
// capped; appended to and emptied only where what was opened is provably the app's.
#pragma once
#include <fcntl.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "core/scoped_fd.hpp"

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

struct OwnAppendHow {
  // Off: the lines are left to the system to write back, for a log appended at every step whose last
  // lines a power cut may take (a flush a line costs the step a wait on the disk).
  bool flush = true;
};

// Why an append was refused, and, for a regular file of this user that has another name too (a hard
// link), that file as it was opened (read-write, at its start): the caller may read what it held and put
// a file of its own at the name, while the other name keeps its bytes.
struct OwnAppendRefusal {
  std::string why;
  ScopedFd shared{-1};
};

// Appends `lines` (each ending in a line break) to the note or list at `path`, made 0600 when missing:
// opened without blocking or following a link, written only when not_own_file passes what was opened. A
// last line a crash cut (no line break at its end) is ended first, so the first line appended stands on
// a line of its own. Flushed as `how` says, a new file's name with its folder. The file's length
// after the append, read from what was written; else why not.
std::expected<uint64_t, OwnAppendRefusal> append_own_note(const std::filesystem::path& path, std::string_view lines,
                                                          const OwnAppendHow& how);
inline Status append_own_note(const std::filesystem::path& path, std::string_view lines) {
  auto appended = append_own_note(path, lines, OwnAppendHow{});
  if (!appended) return fail(std::move(appended.error().why));
  return {};
}

// Empties the note or list at `path` the same way (a missing one is left missing): judged before a byte
// of it is cut.
Status empty_own_note(const std::filesystem::path& path);

}  // namespace morvet
