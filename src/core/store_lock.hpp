// The one way a store file is written: an exclusive lock on "<file>.lock", a temporary file flushed to disk, a
// rename, the folder flushed.
#pragma once
#include <fcntl.h>
#include <sys/types.h>

#include <cstdint>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <span>
#include <string_view>

#include "core/file_identity.hpp"
#include "core/result.hpp"
#include "core/store_turns.hpp"
#include "core/whole_file.hpp"

namespace morvet {

namespace fs = std::filesystem;

struct StoreWriteOptions {
  // Permission bits of the temporary file when it is created (before the umask). The file is
  // created with these bits before any byte is written, so a private store is never readable.
  mode_t mode = 0666;
  std::chrono::milliseconds lock_timeout{3000};
  std::chrono::milliseconds lock_retry{40};
  // Flush the file before the rename and the folder after it, so the write outlives a power cut. A write
  // without (a save repeated every few seconds, as a streaming answer's) keeps the last flushed version
  // linked as "<file>.prev" until the next flushed write, so that a cut loses only what followed it.
  bool sync = true;
  // The most an update reads of the file before its edit (see core/whole_file): a chat's journal names
  // its own.
  size_t read_cap = kStoreFileCap;
};

// Writes `contents` to `path` under the store lock: "<path>.tmp" written (and flushed), renamed over `path`.
Status locked_atomic_write(const fs::path& path, std::string_view contents,
                           const StoreWriteOptions& options = {});

// "<path>.prev": the last flushed version of a store while unflushed writes followed it.
fs::path store_previous_path(const fs::path& path);

// Puts the last flushed version back at `path` (moved aside before as damaged); false when there is none.
// With `folder_fd` (`path`'s folder as the caller opened it) both names are reached through it.
bool restore_previous_store_version(const fs::path& path, int folder_fd = AT_FDCWD);

// Whether this thread holds the store lock of `path` (a StoreLock it acquired and still keeps): a mend that
// needs the lock takes it only when not already inside it.
bool store_lock_held_here(const fs::path& path);

// How many times this process has written `path` through the functions here (each write renames a new
// file into place); lets a cache of a store's contents notice this process's own writes.
uint64_t store_writes_of(const fs::path& path);

// What an update callback decides after seeing the current text (nullopt when the file is missing):
// the new contents to write, or nullopt to leave the file as it is.
using StoreEdit = std::function<Result<std::optional<std::string>>(const std::optional<std::string>& current)>;

// A store file's text as an update sees it: nullopt when the file is missing.
Result<std::optional<std::string>> read_store_text(const fs::path& path, size_t cap = kStoreFileCap);

// Read-modify-write of one store file with the lock held across the read and the write, so two
// writers (threads or processes) never lose each other's change. The callback's error is returned
// unchanged and nothing is written.
Status update_store_file(const fs::path& path, const StoreEdit& edit, const StoreWriteOptions& options = {});

// Holds the store lock of `path` for the lifetime of the object (for callers that must read several
// files, or do more than one write, as one step). Writes inside go through write() to reuse the lock.
class StoreLock {
 public:
  static Result<StoreLock> acquire(const fs::path& path, const StoreWriteOptions& options = {});
  // The same for a file in a folder the caller opened and judged (`folder_fd`, `path`'s folder, which names
  // the store in the locks' and the writes' counts): the lock, the temporaries, "<file>.prev" and the
  // record of a change in place are all reached through the folder's descriptor, never through its name, so
  // a link put at the folder's name meanwhile leads nowhere.
  static Result<StoreLock> acquire_in(int folder_fd, const fs::path& path, const StoreWriteOptions& options = {});
  StoreLock(StoreLock&& other) noexcept;
  StoreLock& operator=(StoreLock&& other) noexcept;
  StoreLock(const StoreLock&) = delete;
  StoreLock& operator=(const StoreLock&) = delete;
  ~StoreLock();

  // Temporary file and rename, with the lock already held.
  Status write(std::string_view contents) const;
  // The same for contents given as consecutive parts (written without joining them first).
  Status write(std::span<const std::string_view> parts) const;
  // The same for contents made while they are written: `produce` hands the parts in order to the sink it
  // gets (as often as it likes; a part need only live until the sink returns) and returns the sink's first
  // failure, 0 when all went out. A long text is then escaped a block at a time into one small buffer.
  using PartsSink = std::function<int(std::span<const std::string_view>)>;
  Status write_produced(const std::function<int(const PartsSink&)>& produce) const;
  // The file rewritten in place from `offset` on with the parts `produce` hands over, the file then `size`
  // bytes long: a save of a file that changes only near its end (a streaming answer saved again and again)
  // writes what changed, not the whole file. A commit in place (core/atomic_replace's commit_in_place): a
  // record of the change is committed beside the file first (its new end whole, or for a long append what it
  // writes over), so that a write a kill cuts short is finished, or taken back, at the next lock of the file
  // (acquire) rather than leaving it torn; `produce` may so be called twice, and hands the same parts each
  // time. Done only where the file in place is still the one `file` identifies, of `old_size` bytes, has no
  // other name, and either an unflushed write put it there with the last flushed version kept aside
  // ("<path>.prev"), which a power cut before the flush gives back, or (options.sync) no version is aside, the
  // file in place being a flushed one. Flushed (options.sync), the version aside is dropped as a flushed write
  // drops it. False, nothing written, where the file is not such a one; an error once something may have been
  // written.
  Result<bool> rewrite_end(const FileIdentity& file, uint64_t old_size, uint64_t offset, uint64_t size,
                           const std::function<int(const PartsSink&)>& produce) const;
  const fs::path& path() const { return path_; }
  // The folder the store was locked in, held open while the lock is.
  int folder_fd() const { return dir_fd_; }

 private:
  StoreLock(fs::path path, int dir_fd, int fd, StoreWriteOptions options, StoreTurn turn);
  void release();

  fs::path path_;
  int dir_fd_ = -1;
  int fd_ = -1;
  StoreWriteOptions options_;
  StoreTurn turn_;  // this process's turn at the store, handed on once the file lock is released
};

}  // namespace morvet
