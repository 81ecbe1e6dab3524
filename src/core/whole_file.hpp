// The one door for reading a file whole: opened without blocking (and without following a link where the
// caller says so), judged on its descriptor (a regular file only), capped at a size the reader names.
#pragma once
#include <fcntl.h>
#include <sys/stat.h>

#include <cstddef>
#include <filesystem>
#include <string>

#include "core/scoped_fd.hpp"

namespace morvet {

// Caps the readers name; a reader with its own bound names that instead.
inline constexpr size_t kMiB = size_t{1} << 20;
// A key, a token, a cursor, a small record of the app's.
inline constexpr size_t kSmallFileCap = 1 * kMiB;
// A settings or preferences file (JSON a person or a tool keeps).
inline constexpr size_t kSettingsFileCap = 8 * kMiB;
// A configuration file people grow by hand (the agent's config.toml runs to megabytes).
inline constexpr size_t kConfigFileCap = 64 * kMiB;
// A file whose content is worked on whole: an image to shrink, a page of the front-end served.
inline constexpr size_t kContentFileCap = 64 * kMiB;
// A list store of the app home (the chats' index, the automations, the projects): a record a row of a
// few kilobytes, so even many thousands of chats stay far below; the document read whole costs several
// times the file, so the cap is what the app can afford to hold at a start.
inline constexpr size_t kStoreFileCap = 64 * kMiB;
// A chat's journal (its messages, the agent CLI's session files, a transcript of one): a long chat of
// flooded answers reaches a few hundred megabytes, which must never meet the cap (a journal over it is
// handled as an unreadable one, set aside).
inline constexpr size_t kJournalFileCap = 1024 * kMiB;
// A file at least this long whose blocks on disk hold less than a sixteenth of it is sparse, a file of
// holes no program writes as text: refused, as it would otherwise cost its whole length read for nothing.
// (Compression that reports its blocks, as ZFS does, stays well above that share for text.)
inline constexpr size_t kSparseFloor = 1 * kMiB;
inline constexpr unsigned kSparseShare = 16;

struct WholeFileHow {
  size_t cap = kSettingsFileCap;
  // Off: a link at the name is refused (O_NOFOLLOW), never followed.
  bool follow_link = true;
  // Keep the descriptor the file was read through (in WholeFile::fd), read-only and at its end.
  bool keep_fd = false;
  // On: a refusal is not logged (a read of /proc, whose entries end with their process, at every look).
  bool quiet = false;
  // What a refusal's log line calls the file (empty: the name given): a read through a folder's descriptor
  // names the file by its whole path, so the line says which chat's journal it was.
  std::string shown{};
};

struct WholeFile {
  enum class Kind {
    Read,        // `text` holds the whole file
    Missing,     // nothing of that name (ENOENT, or a part of the path is no folder: ENOTDIR)
    Link,        // a link where none is followed
    NotRegular,  // a FIFO, a folder, a device, a socket: refused
    TooLarge,    // a regular file past the cap (or grown past it while read)
    Sparse,      // a regular file within the cap whose blocks hold far less than its length
    Failed,      // it could not be opened or read (`err`)
  };
  Kind kind = Kind::Missing;
  std::string text;
  int err = 0;
  // What was opened, looked at before the read (valid from NotRegular on, and for Read).
  struct stat st {};
  size_t cap = 0;
  ScopedFd fd{-1};
  bool read() const { return kind == Kind::Read; }
  // Why it was not read, in words: "a FIFO, not a regular file", "larger than its 8 MiB cap (…)", the
  // system's text for an error.
  std::string why() const;
};

// What the file type in `mode` is, in words: "a FIFO", "a directory", "a character device", ...
std::string file_type_words(mode_t mode);

// Reads `name` below the folder open as `dir_fd` (AT_FDCWD: `name` as a path) whole. A refusal other
// than Missing is logged with the path and why, once for each version of the file refused (its device,
// inode, size and modification time): a file read at every connect is not logged at every connect;
// nothing is thrown.
WholeFile read_file_whole(int dir_fd, const std::filesystem::path& name, const WholeFileHow& how);
inline WholeFile read_file_whole(const std::filesystem::path& path, const WholeFileHow& how) {
  return read_file_whole(AT_FDCWD, path, how);
}
// Opens and judges `name` as read_file_whole does, and reads nothing: Read with `fd` set (the file at
// its start, at most the cap when judged) for a reader that streams it (a chat's long journal), else why
// not. The reader bounds what it takes past the look.
WholeFile open_file_judged(int dir_fd, const std::filesystem::path& name, const WholeFileHow& how);
inline WholeFile open_file_judged(const std::filesystem::path& path, const WholeFileHow& how) {
  return open_file_judged(AT_FDCWD, path, how);
}
// The same on a descriptor the caller opened (left open), read from where it stands; `label` names it
// in the log.
WholeFile read_fd_whole(int fd, size_t cap, const std::string& label);

}  // namespace morvet
