// Whole-file reads and writes for files that belong to the project, the agent or a tool (no store lock),
// and the system's text for an error number.
#pragma once
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/atomic_replace.hpp"
#include "core/errno_text.hpp"
#include "core/result.hpp"
#include "core/whole_file.hpp"

namespace morvet {

// Whether `path` is a folder, or a regular file (links followed); false too when it cannot be told.
bool is_directory_path(const std::filesystem::path& path);
bool is_regular_file_path(const std::filesystem::path& path);

// Removes the file if it is there; a failure is let go (the clean-up of a temporary file).
void remove_quietly(const std::filesystem::path& path);

// The file's bytes through the whole-file door (core/whole_file): a regular file of at most `cap` bytes,
// opened without blocking (a link at the name refused when `follow_link` is off). Errors are the system's
// text, or why it was refused ("a FIFO, not a regular file", "larger than its 8 MiB cap (...)"), which
// the door logged with the path.
Result<std::string> read_whole_file(const std::filesystem::path& path, size_t cap, bool follow_link = true);
// The rest of the open file `fd` (left open) the same way; `label` names it in the log.
Result<std::string> read_whole_fd(int fd, size_t cap, const std::string& label = "an open file");
// Creates or truncates the file and writes all of `bytes` in place (for a cache nobody would miss; a
// file a user or the agent keeps is replaced with replace_file_keeping_mode).
Status write_whole_file(const std::filesystem::path& path, std::string_view bytes);
// Replaces the file atomically and flushed (see replace_file_atomically), an existing file's bits kept
// (a new one gets 0666 less the umask); errors are the system's text alone, as write_whole_file's.
Status replace_file_keeping_mode(const std::filesystem::path& path, std::string_view bytes);
// Creates the file only when nothing (not even a link) is at `path` yet, and writes all of `bytes`; 0 or
// the errno value (EEXIST when the name is taken). A failed write removes the new file.
int write_new_file(const std::filesystem::path& path, std::string_view bytes);

// Flushes a folder's entries to disk, so a rename or a new name in it outlives a power cut: 0 or the errno.
int sync_folder(const std::filesystem::path& dir);
// Whether a flush's errno fails the write: a file system that does not flush (EINVAL, ENOTSUP: some
// network and virtual ones) leaves the write as durable as it makes it.

// Replaces the file with `bytes` in one step: a new file ".<name>.<temp_tag>-<pid>-<n>" in the same
// folder, flushed and renamed over `path`, so a reader (or a crash or a power cut) sees the old bytes
// or the new ones, never a part. `mode` gives the new file's bits exactly; without it they are 0666
// less the umask. A link at `path` is replaced by the file (resolve it first to write through it).
// Errors: "write temp: <reason>" or "rename into place: <reason>"; the temporary file never stays behind.
Status replace_whole_file(const std::filesystem::path& path, std::string_view bytes,
                          std::optional<mode_t> mode = std::nullopt, std::string_view temp_tag = "tmp");

// How replace_file_atomically names, flushes and reports.
struct ReplaceFileOptions {
  std::optional<mode_t> mode;
  // The new file's owner and group where this process may give them (see AtomicReplaceOptions).
  std::optional<std::pair<uid_t, gid_t>> owner;
  // The temporary file's name in the target's folder is ".<name>.<temp_tag>-<pid>-<n>"; the ones of that
  // form dead writers left are removed before.
  std::string temp_tag = "tmp";
  // Flush the file to disk before the rename, and the folder after it: without, a power cut soon after
  // can leave the name on an empty file.
  bool sync = true;
  // Errors as the system's text alone, without "write temp: " or "rename into place: ".
  bool bare_errors = false;
  // Called once the temporary file holds the bytes (flushed, with `sync`), right before the rename: an
  // errno it returns fails the write as "write temp" with the file left as it was. An edit checks here
  // that nobody wrote the file since it read it.
  std::function<int()> before_rename;
};
Status replace_file_atomically(const std::filesystem::path& path, std::string_view bytes,
                               const ReplaceFileOptions& options);

// The same step with the bytes of the file at `source`, copied a block at a time (for files too large
// to hold): a crash or a kill mid-copy leaves `path` as it was.
Status copy_file_atomically(const std::filesystem::path& source, const std::filesystem::path& path,
                            const ReplaceFileOptions& options);
// The same from a file the caller opened and judged, read from its start (`from` stays open): what is
// copied is what was judged, never what a name leads to by then.
Status copy_open_file_atomically(int from, const std::filesystem::path& path, const ReplaceFileOptions& options);

}  // namespace morvet
