// The store lock and the atomic write of store files.
#include "core/store_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/atomic_replace.hpp"
#include "core/fd_write.hpp"
#include "core/file_io.hpp"
#include "core/home_areas.hpp"
#include "core/long_wait.hpp"
#include "core/scoped_fd.hpp"
#include "core/store_write_notice.hpp"

namespace morvet {

namespace {

fs::path with_suffix(const fs::path& p, std::string_view suffix) {
  fs::path out = p;
  out += std::string(suffix);
  return out;
}


std::mutex g_write_counts_mu;
std::unordered_map<std::string, uint64_t> g_write_counts;

// The store locks this thread holds, by their files' names; a thread holds few at a time.
thread_local std::vector<std::string> t_held_locks;

void note_held(const fs::path& path) { t_held_locks.push_back(path.lexically_normal().string()); }

void note_released(const fs::path& path) {
  const std::string key = path.lexically_normal().string();
  for (auto it = t_held_locks.rbegin(); it != t_held_locks.rend(); ++it) {
    if (*it == key) {
      t_held_locks.erase(std::next(it).base());
      return;
    }
  }
}

void count_write(const fs::path& path) {
  std::lock_guard<std::mutex> g(g_write_counts_mu);
  ++g_write_counts[path.lexically_normal().string()];
}

// Creates the folders missing above `path`; with `sync` each new one's name is flushed in its parent, so a
// store written into a new folder does not lose the folder to a power cut.
Status make_parent_folders(const fs::path& path, bool sync) {
  if (!path.has_parent_path()) return {};
  std::error_code ec;
  std::vector<fs::path> missing;
  for (fs::path dir = path.parent_path(); !dir.empty() && !fs::exists(dir, ec); dir = dir.parent_path()) {
    missing.push_back(dir);
    if (dir == dir.parent_path()) break;
  }
  if (missing.empty()) return {};
  fs::create_directories(path.parent_path(), ec);
  if (ec) return fail(ec.message());
  if (!sync) return {};
  for (const auto& dir : missing) {
    if (const int err = sync_folder(dir.parent_path()); flush_failed(err))
      return fail("sync folder: " + errno_text(err));
  }
  return {};
}

// The names beside a store's file in its folder.
std::string previous_name(const fs::path& path) { return store_previous_path(path).filename().string(); }
std::string lock_name(const fs::path& path) { return with_suffix(path, ".lock").filename().string(); }

// Before an unflushed rename: the file now in place (flushed, unless an unflushed write came before and
// linked its predecessor already) keeps a second name. False when it cannot, so the write is flushed instead.
bool keep_flushed_version(int dir_fd, const fs::path& path) {
  const std::string name = path.filename().string();
  if (::linkat(dir_fd, name.c_str(), dir_fd, previous_name(path).c_str(), 0) == 0) return true;
  if (errno == EEXIST) return true;
  struct stat st {};
  return errno == ENOENT && ::fstatat(dir_fd, name.c_str(), &st, 0) != 0 && errno == ENOENT;
}

// The store's file replaced in the folder the lock holds open (`dir_fd`).
Status write_and_rename(int dir_fd, const fs::path& path, const std::function<int(int)>& write_file,
                        const StoreWriteOptions& options) {
  bool sync = options.sync || !keep_flushed_version(dir_fd, path);
  AtomicReplaceOptions how;
  // The file is created with the store's bits before any byte is written, so a private store is
  // never readable; the umask narrows them.
  how.create_mode = options.mode;
  how.sync = sync;
  if (private_file_place(path)) how.other_names_kept = note_replaced_private_file;
  how.own_link = store_previous_path(path).filename().string();
  // A record of a change in place belongs to the file about to be replaced, whose change the lock's
  // acquire (or the change itself) finished: gone before the rename, it can never be taken for the new one's.
  drop_in_place_record(dir_fd, path.filename().string());
  auto done = atomic_replace(
      dir_fd, path.filename().string(), [&](int fd) { return write_file(fd); }, how);
  if (!done) return fail(done.error().text());
  count_write(path);
  notice_store_written();
  // The version just flushed stands in for the one kept aside.
  if (sync) ::unlinkat(dir_fd, previous_name(path).c_str(), 0);
  return {};
}

}  // namespace

StoreLock::StoreLock(fs::path path, int dir_fd, int fd, StoreWriteOptions options, StoreTurn turn)
    : path_(std::move(path)), dir_fd_(dir_fd), fd_(fd), options_(options), turn_(std::move(turn)) {}

StoreLock::StoreLock(StoreLock&& o) noexcept
    : path_(std::move(o.path_)), dir_fd_(o.dir_fd_), fd_(o.fd_), options_(o.options_), turn_(std::move(o.turn_)) {
  o.fd_ = -1;
  o.dir_fd_ = -1;
}

StoreLock& StoreLock::operator=(StoreLock&& o) noexcept {
  if (this != &o) {
    release();
    path_ = std::move(o.path_);
    dir_fd_ = std::exchange(o.dir_fd_, -1);
    fd_ = o.fd_;
    options_ = o.options_;
    turn_ = std::move(o.turn_);
    o.fd_ = -1;
  }
  return *this;
}

StoreLock::~StoreLock() { release(); }

void StoreLock::release() {
  if (fd_ < 0) return;
  // Remove the name while still holding the lock: a waiter that opened the old file then sees,
  // once granted, that the name no longer points at its file and starts over.
  ::unlinkat(dir_fd_, lock_name(path_).c_str(), 0);
  ::flock(fd_, LOCK_UN);
  ::close(fd_);
  fd_ = -1;
  ::close(std::exchange(dir_fd_, -1));
  note_released(path_);
  turn_.end();
}

Result<StoreLock> StoreLock::acquire(const fs::path& path, const StoreWriteOptions& options) {
  if (auto made = make_parent_folders(path, options.sync); !made) return fail("lock dir: " + made.error());
  const fs::path folder = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  ScopedFd dir(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (dir.fd < 0) return fail("lock dir: " + errno_text(errno));
  return acquire_in(dir.fd, path, options);
}

Result<StoreLock> StoreLock::acquire_in(int folder_fd, const fs::path& path, const StoreWriteOptions& options) {
  const fs::path lock_path = with_suffix(path, ".lock");
  const std::string held_name = lock_name(path);
  ScopedFd dir(::fcntl(folder_fd, F_DUPFD_CLOEXEC, 0));
  if (dir.fd < 0) return fail("lock dir: " + errno_text(errno));
  auto busy = [&](int err) {
    return fail(fmt::format("LOCK_BUSY: could not lock {} within {}ms ({})", lock_path.string(),
                            options.lock_timeout.count(), errno_text(err)));
  };
  // A thread that already holds this store goes straight to the file lock, which refuses it as before.
  // The writer's time counts from its arrival, its wait for a thread of its pool included; in line it is
  // put off while the line moves, and on the file lock it runs from the later of the arrival and the
  // line's last move (another process's hold is then the only thing that stands still).
  const auto arrival = std::chrono::steady_clock::now() - take_this_thread_queue_wait();
  auto deadline = arrival + options.lock_timeout;
  StoreTurn turn;
  if (!store_lock_held_here(path)) {
    auto waited = StoreTurn::wait(path.lexically_normal().string(), arrival, options.lock_timeout);
    if (!waited) return busy(EWOULDBLOCK);
    turn = std::move(*waited);
    deadline = std::max(arrival, turn.line_moved_at()) + options.lock_timeout;
  }
  std::optional<LongWait> polling;  // once the lock is found held, by another process or a file handle
  while (true) {
    int fd = ::openat(dir.fd, held_name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return fail("open lock " + lock_path.string() + ": " + errno_text(errno));
    while (true) {
      if (::flock(fd, LOCK_EX | LOCK_NB) == 0) break;
      int err = errno;
      if (std::chrono::steady_clock::now() >= deadline) {
        ::close(fd);
        return busy(err);
      }
      if (!polling) polling.emplace();
      std::this_thread::sleep_for(options.lock_retry);
    }
    struct stat held {};
    struct stat named {};
    if (::fstat(fd, &held) == 0 && ::fstatat(dir.fd, held_name.c_str(), &named, 0) == 0 &&
        held.st_dev == named.st_dev && held.st_ino == named.st_ino) {
      note_held(path);
      turn.took_store();
      // A change in place a kill cut short is finished before anyone reads or writes the file.
      (void)finish_in_place_change(dir.fd, path.filename().string());
      return StoreLock(path, std::exchange(dir.fd, -1), fd, options, std::move(turn));
    }
    // The file we locked was removed by the previous holder; lock the current one instead.
    ::flock(fd, LOCK_UN);
    ::close(fd);
  }
}

Status StoreLock::write(std::string_view contents) const {
  return write(std::span<const std::string_view>(&contents, 1));
}

Status StoreLock::write(std::span<const std::string_view> parts) const {
  return write_and_rename(
      dir_fd_, path_, [&](int fd) { return write_parts(fd, parts); }, options_);
}

Status StoreLock::write_produced(const std::function<int(const PartsSink&)>& produce) const {
  return write_and_rename(
      dir_fd_, path_,
      [&](int fd) { return produce([fd](std::span<const std::string_view> parts) { return write_parts(fd, parts); }); },
      options_);
}

Result<bool> StoreLock::rewrite_end(const FileIdentity& file, uint64_t old_size, uint64_t offset, uint64_t size,
                                    const std::function<int(const PartsSink&)>& produce) const {
  // Over a file an unflushed write put in place, the last flushed version kept aside: that version is the
  // one a power cut before the end's flush gives back. Or, flushed, over a file with no version aside: every
  // unflushed write keeps one (or is flushed), so the file in place is a flushed one, and the record flushed
  // before the copy finishes what a cut leaves.
  const std::string prev = previous_name(path_);
  const std::string name = path_.filename().string();
  struct stat kept {};
  struct stat st {};
  if (::fstatat(dir_fd_, prev.c_str(), &kept, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT || !options_.sync) return false;
  } else if (!S_ISREG(kept.st_mode) || (::fstatat(dir_fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                                        kept.st_dev == st.st_dev && kept.st_ino == st.st_ino)) {
    return false;
  }
  AtomicReplaceOptions how;
  how.create_mode = options_.mode;
  how.sync = options_.sync;
  auto done = commit_in_place(dir_fd_, name, InPlaceChange{file, old_size, offset, size}, produce, how);
  if (!done) {
    count_write(path_);
    return fail(done.error().text());
  }
  if (!*done) return false;
  count_write(path_);
  notice_store_written();
  if (options_.sync) ::unlinkat(dir_fd_, prev.c_str(), 0);
  return true;
}

fs::path store_previous_path(const fs::path& path) { return with_suffix(path, ".prev"); }

bool restore_previous_store_version(const fs::path& path, int folder_fd) {
  if (folder_fd == AT_FDCWD) return ::rename(store_previous_path(path).c_str(), path.c_str()) == 0;
  return ::renameat(folder_fd, previous_name(path).c_str(), folder_fd, path.filename().c_str()) == 0;
}

bool store_lock_held_here(const fs::path& path) {
  const std::string key = path.lexically_normal().string();
  return std::find(t_held_locks.begin(), t_held_locks.end(), key) != t_held_locks.end();
}

uint64_t store_writes_of(const fs::path& path) {
  std::lock_guard<std::mutex> g(g_write_counts_mu);
  auto it = g_write_counts.find(path.lexically_normal().string());
  return it == g_write_counts.end() ? 0 : it->second;
}

Result<std::optional<std::string>> read_store_text(const fs::path& path, size_t cap) {
  auto text = read_whole_file(path, cap);
  if (!text) {
    std::error_code ec;
    if (!fs::exists(path, ec)) return std::optional<std::string>{};
    return fail("read " + path.string() + ": " + text.error());
  }
  return std::optional<std::string>(std::move(*text));
}

Status locked_atomic_write(const fs::path& path, std::string_view contents, const StoreWriteOptions& options) {
  auto lock = StoreLock::acquire(path, options);
  if (!lock) return fail(lock.error());
  return lock->write(contents);
}

Status update_store_file(const fs::path& path, const StoreEdit& edit, const StoreWriteOptions& options) {
  auto lock = StoreLock::acquire(path, options);
  if (!lock) return fail(lock.error());
  auto current = read_store_text(path, options.read_cap);
  if (!current) return fail(current.error());
  auto next = edit(*current);
  if (!next) return fail(next.error());
  if (!next->has_value()) return {};
  return lock->write(**next);
}

}  // namespace morvet
