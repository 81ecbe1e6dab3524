// The atomic replace: temporary file, write, flush, rename, folder flush, one policy for each step.
#include "core/atomic_replace.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "core/dead_temporaries.hpp"
#include "core/fd_write.hpp"
#include "core/scoped_fd.hpp"

namespace morvet {

namespace {

// A descriptor of the folder that fsync accepts (`dir_fd` may be an O_PATH one).
int sync_folder_fd(int dir_fd) {
  ScopedFd readable(::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (readable.fd < 0) return errno;
  return ::fsync(readable.fd) == 0 ? 0 : errno;
}

// The replaced file's status (its birth time too, where the file system keeps one) when it has names
// besides the target and the caller's own one.
std::optional<struct statx> other_names_of(int dir_fd, const std::string& name, const std::string& own_link) {
  struct statx st {};
  if (::statx(dir_fd, name.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &st) != 0 ||
      !S_ISREG(st.stx_mode))
    return std::nullopt;
  uint32_t own = 1;
  struct stat own_st {};
  if (!own_link.empty() && ::fstatat(dir_fd, own_link.c_str(), &own_st, AT_SYMLINK_NOFOLLOW) == 0 &&
      own_st.st_dev == makedev(st.stx_dev_major, st.stx_dev_minor) && own_st.st_ino == st.stx_ino)
    ++own;
  if (st.stx_nlink <= own) return std::nullopt;
  return st;
}

// The owner and group asked for, as far as this process may give them; what it may not stays its own.
void give_owner(int fd, const std::pair<uid_t, gid_t>& owner) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || (st.st_uid == owner.first && st.st_gid == owner.second)) return;
  if (::fchown(fd, owner.first, owner.second) == 0) return;
  (void)::fchown(fd, static_cast<uid_t>(-1), owner.second);
}

}  // namespace

std::string_view commit_step_name(CommitStep step) {
  switch (step) {
    case CommitStep::WriteTemp: return "write temp";
    case CommitStep::SyncTemp: return "sync temp";
    case CommitStep::Rename: return "rename into place";
    case CommitStep::SyncFolder: return "sync folder";
  }
  return "write temp";
}

std::string CommitFault::text() const { return fmt::format("{}: {}", commit_step_name(step), std::strerror(err)); }

bool flush_failed(int err) { return err != 0 && err != EINVAL && err != ENOTSUP; }

std::expected<void, CommitFault> atomic_replace(int dir_fd, const std::string& name,
                                                const std::function<int(int fd)>& fill, const AtomicReplaceOptions& o) {
  // The process id alone would let two writes of one file share a temporary file; a numbered name and
  // an exclusive create (which also refuses a link planted under the temporary name) keep each its own.
  // The note names the file before it exists, so a start after a kill removes it and nothing else.
  TemporaryNote note(dir_fd);
  // A write of this application's killed before its rename left its temporary: the next write of the
  // file takes it away, and a secret's copy with it. Only what the killed writer's note proves its own
  // is taken: a name of this home's mark may hold a file another program swapped in.
  if (first_write_here(dir_fd, name)) (void)remove_proven_dead_temporaries(dir_fd, name);
  const std::string base = temporary_name(name, o.temp_tag, note.number());
  const mode_t mode = o.mode ? *o.mode : o.create_mode;
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    tmp = attempt == 0 ? base : fmt::format("{}-{}", base, attempt);
    note.naming(tmp);
    fd = ::openat(dir_fd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0 && errno != EEXIST) return std::unexpected(CommitFault{CommitStep::WriteTemp, errno});
  }
  if (fd < 0) return std::unexpected(CommitFault{CommitStep::WriteTemp, EEXIST});
  note.made(fd);
  // A failed step leaves no temporary file: on a full disk it would hold on to the space it took.
  auto abandon = [&](CommitStep step, int err) {
    if (fd >= 0) ::close(fd);
    ::unlinkat(dir_fd, tmp.c_str(), 0);
    return std::unexpected(CommitFault{step, err});
  };
  // Given before the bits: a change of owner drops the set-id bits.
  if (o.owner) give_owner(fd, *o.owner);
  // The umask narrows the bits open() gives; a mode asked for is set as it is.
  if (o.mode && ::fchmod(fd, *o.mode) != 0) return abandon(CommitStep::WriteTemp, errno);
  if (const int err = fill(fd); err != 0) return abandon(CommitStep::WriteTemp, err);
  // Without the flush a power cut after the rename leaves the name on an empty or partial file.
  if (o.sync && ::fsync(fd) != 0 && flush_failed(errno)) return abandon(CommitStep::SyncTemp, errno);
  const int closed = ::close(std::exchange(fd, -1));
  if (closed != 0) return abandon(CommitStep::WriteTemp, errno);
  // The old file keeps its other names and its bytes: they are the user's.
  if (o.other_names_kept) {
    if (const auto replaced = other_names_of(dir_fd, name, o.own_link)) {
      if (const int err = o.other_names_kept(*replaced); err != 0) return abandon(CommitStep::WriteTemp, err);
    }
  }
  if (::renameat(dir_fd, tmp.c_str(), dir_fd, name.c_str()) != 0) return abandon(CommitStep::Rename, errno);
  // The rename itself lasts only once the folder's entry is on disk.
  if (o.sync) {
    if (const int err = sync_folder_fd(dir_fd); flush_failed(err))
      return std::unexpected(CommitFault{CommitStep::SyncFolder, err});
  }
  return {};
}

std::expected<void, CommitFault> atomic_replace_bytes(int dir_fd, const std::string& name, std::string_view bytes,
                                                      const AtomicReplaceOptions& o) {
  return atomic_replace(
      dir_fd, name, [&](int fd) { return write_all_fd(fd, bytes); }, o);
}

}  // namespace morvet
