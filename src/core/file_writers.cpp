// Other writers of one file: a read lease held and given back at its break, or /proc's descriptors,
// mounts and shared writable mappings where leases are refused.
#include "core/file_writers.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "core/file_identity.hpp"
#include "core/proc_entries.hpp"
#include "core/scoped_fd.hpp"

namespace morvet {

namespace {

// A number after `key` ("flags:" in octal, "ino:" in decimal) in a descriptor's fdinfo text.
template <typename T>
std::optional<T> fdinfo_number(std::string_view text, std::string_view key, int base) {
  const size_t at = text.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  size_t from = at + key.size();
  while (from < text.size() && (text[from] == ' ' || text[from] == '\t')) ++from;
  T value{};
  const auto [end, ec] = std::from_chars(text.data() + from, text.data() + text.size(), value, base);
  if (ec != std::errc()) return std::nullopt;
  return value;
}

struct DescriptorInfo {
  unsigned flags = 0;
  std::optional<uint64_t> ino;     // where the kernel shows it
  std::optional<uint64_t> mnt_id;  // the mount it was opened through
};

// What the fdinfo of descriptor `fd` of the process open as `proc` tells; its first lines hold it all.
std::optional<DescriptorInfo> descriptor_info(int proc, const std::string& fd) {
  const std::optional<std::string> read = read_proc_file(proc, ("fdinfo/" + fd).c_str(), 512);
  if (!read) return std::nullopt;
  const std::string_view text(*read);
  const auto flags = fdinfo_number<unsigned>(text, "flags:", 8);
  if (!flags) return std::nullopt;
  return DescriptorInfo{*flags, fdinfo_number<uint64_t>(text, "\nino:", 10),
                        fdinfo_number<uint64_t>(text, "\nmnt_id:", 10)};
}

// The file open as `fd` in this process: its device, inode and mount.
struct OwnFile {
  FileIdentity id;
  std::optional<uint64_t> mnt_id;
};

std::optional<OwnFile> own_file(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  OwnFile out{identity_of(st), std::nullopt};
  struct statx sx {};
  if (::statx(fd, "", AT_EMPTY_PATH | AT_STATX_SYNC_AS_STAT, STATX_MNT_ID, &sx) == 0 && (sx.stx_mask & STATX_MNT_ID)) {
    out.mnt_id = sx.stx_mnt_id;
  } else if (const ScopedFd self = open_proc_folder(::getpid()); self.fd >= 0) {
    // A kernel before statx's mount id shows it in fdinfo.
    if (const auto info = descriptor_info(self.fd, std::to_string(fd))) out.mnt_id = info->mnt_id;
  }
  return out;
}

// The device of mount `mnt_id` as the process open as `proc` sees its mounts (mountinfo: "id parent
// major:minor root point ..."): a mount of another namespace, or a bind mount, of the file's device.
std::optional<dev_t> mount_device(int proc, uint64_t mnt_id) {
  std::optional<dev_t> dev;
  // Two paths at most long make a line: one past that is no line of a mount.
  (void)any_proc_line(proc, "mountinfo", 16384, [&](std::string_view line) {
    uint64_t id = 0;
    const auto [id_end, id_ec] = std::from_chars(line.data(), line.data() + line.size(), id);
    if (id_ec != std::errc() || id != mnt_id) return false;
    // The parent's id, then the device.
    const size_t parent_end = line.find(' ', static_cast<size_t>(id_end - line.data()) + 1);
    if (parent_end == std::string_view::npos) return true;
    const std::string_view rest = line.substr(parent_end + 1);
    const size_t colon = rest.find(':');
    unsigned major_no = 0, minor_no = 0;
    if (colon != std::string_view::npos &&
        std::from_chars(rest.data(), rest.data() + colon, major_no).ec == std::errc() &&
        std::from_chars(rest.data() + colon + 1, rest.data() + rest.size(), minor_no).ec == std::errc())
      dev = makedev(major_no, minor_no);
    return true;
  });
  return dev;
}

// Whether the process open as `proc` (its /proc folder) holds a descriptor of the file for writing.
// fdinfo tells each descriptor's flags, inode number and mount. The file behind a descriptor is
// looked at only when its mount is the file's: a look asks the file system, which may hang (a network
// mount gone); a descriptor of the same inode number through another mount (another mount namespace,
// a bind mount) is the file's when that mount's device, which mountinfo shows, is the file's.
bool writes_by_descriptor(int proc, const OwnFile& file) {
  const ProcDescriptors fds = proc_descriptors(proc);
  if (fds.dir.fd < 0) return false;
  for (const auto& fd : fds.names) {
    // The link's own bits show how the descriptor was opened: without the owner's write bit, not for
    // writing (a filter only; fdinfo's flags decide).
    struct stat link {};
    if (::fstatat(fds.dir.fd, fd.c_str(), &link, AT_SYMLINK_NOFOLLOW) != 0 || (link.st_mode & S_IWUSR) == 0) continue;
    const auto info = descriptor_info(proc, fd);
    if (!info || (info->flags & O_ACCMODE) == O_RDONLY || (info->flags & O_PATH) != 0) continue;
    if (info->ino && *info->ino != file.id.ino) continue;
    if (!info->mnt_id || !file.mnt_id) continue;
    if (*info->mnt_id != *file.mnt_id) {
      if (info->ino && mount_device(proc, *info->mnt_id) == file.id.dev) return true;
      continue;
    }
    // The descriptor's own file (the link followed), through the file's own mount.
    struct stat st {};
    if (::fstatat(fds.dir.fd, fd.c_str(), &st, 0) == 0 && identity_of(st) == file.id) return true;
  }
  return false;
}

// Whether a line of /proc/<pid>/maps ("start-end perms offset major:minor inode path") maps the file
// shared and writable: what is written through it reaches the file, which keeps its times meanwhile.
bool maps_writable(std::string_view line, const FileIdentity& file) {
  auto field = [&line]() {
    while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    const size_t end = std::min(line.find(' '), line.size());
    const std::string_view f = line.substr(0, end);
    line.remove_prefix(end);
    return f;
  };
  (void)field();
  const std::string_view perms = field();
  (void)field();
  const std::string_view device = field();
  const std::string_view inode = field();
  if (perms.size() < 4 || perms[1] != 'w' || perms[3] != 's') return false;
  const size_t colon = device.find(':');
  if (colon == std::string_view::npos) return false;
  unsigned major_no = 0, minor_no = 0;
  uint64_t ino_no = 0;
  if (std::from_chars(device.data(), device.data() + colon, major_no, 16).ec != std::errc() ||
      std::from_chars(device.data() + colon + 1, device.data() + device.size(), minor_no, 16).ec != std::errc() ||
      std::from_chars(inode.data(), inode.data() + inode.size(), ino_no).ec != std::errc())
    return false;
  return makedev(major_no, minor_no) == file.dev && ino_no == file.ino;
}

bool writes_by_mapping(int proc, const FileIdentity& file) {
  // A line is a path at most long: one past that is no line of a mapping.
  return any_proc_line(proc, "maps", 8192, [&](std::string_view line) { return maps_writable(line, file); });
}

}  // namespace

std::optional<pid_t> other_writer_of(int fd) {
  const auto file = own_file(fd);
  if (!file) return std::nullopt;
  const pid_t self = ::getpid();
  for (const pid_t pid : proc_pids()) {
    if (pid == self) continue;
    const ScopedFd proc = open_proc_folder(pid);
    if (proc.fd < 0) continue;
    if (writes_by_descriptor(proc.fd, *file) || writes_by_mapping(proc.fd, file->id)) return pid;
  }
  return std::nullopt;
}

std::string WriterFound::text() const { return pid ? "process " + std::to_string(*pid) : "another process"; }

// The points a test program steps in at (core/writer_watch_seam.cpp, built into the tests alone): weak, and
// defined by no unit of the app, so that there their addresses are null and a watch passes them by.
[[gnu::weak]] bool writer_watch_leases_refused();
[[gnu::weak]] void writer_watch_look();

namespace {

// A lease's break, signalled to the thread that holds it with the descriptor in `si_fd`: the lease is
// given back here and now, so that the writer's open goes on at once; the holder sees it gone.
void on_lease_break(int, siginfo_t* info, void*) {
  const int saved = errno;
  if (info != nullptr && info->si_fd >= 0) (void)::fcntl(info->si_fd, F_SETLEASE, F_UNLCK);
  errno = saved;
}

// The signal of lease breaks, its handler installed once: a real-time signal nothing else here takes.
int lease_break_signal() {
  static const int sig = [] {
    const int s = SIGRTMIN + 6;
    struct sigaction sa {};
    sa.sa_sigaction = on_lease_break;
    sa.sa_flags = SA_SIGINFO | SA_RESTART;
    ::sigemptyset(&sa.sa_mask);
    return ::sigaction(s, &sa, nullptr) == 0 ? s : 0;
  }();
  return sig;
}

// 0 with the lease held, else the errno of its refusal: EAGAIN for another writer.
int take_read_lease(int fd) {
  if (writer_watch_leases_refused != nullptr && writer_watch_leases_refused()) return EINVAL;
  const int sig = lease_break_signal();
  if (sig == 0) return ENOSYS;
  if (::fcntl(fd, F_SETSIG, sig) != 0) return errno;
  // The break goes to this thread, whose watch it is, rather than to any thread of the process. Set
  // before the lease: a writer opening the file between the two would break a lease with no owner,
  // raise no signal and wait out the kernel's break time.
  struct f_owner_ex owner {};
  owner.type = F_OWNER_TID;
  owner.pid = static_cast<pid_t>(::gettid());
  if (::fcntl(fd, F_SETOWN_EX, &owner) != 0) return errno;
  if (::fcntl(fd, F_SETLEASE, F_RDLCK) != 0) return errno;
  return 0;
}

}  // namespace

WriterWatch::WriterWatch(int fd) : fd_(fd) {
  const int err = take_read_lease(fd);
  if (err == 0) {
    leased_ = true;
  } else if (err == EAGAIN) {
    writer_ = WriterFound{};
  } else if (auto pid = other_writer_of(fd)) {
    writer_ = WriterFound{pid};
  }
}

WriterWatch::~WriterWatch() {
  if (leased_) (void)::fcntl(fd_, F_SETLEASE, F_UNLCK);
}

std::optional<WriterFound> WriterWatch::writer_since() {
  if (writer_watch_look != nullptr) writer_watch_look();
  if (writer_) return writer_;
  if (broken_) return WriterFound{};
  if (leased_) {
    // Held still, or broken since (given back by the break's handler, or about to be).
    if (::fcntl(fd_, F_GETLEASE) == F_RDLCK) return std::nullopt;
    (void)::fcntl(fd_, F_SETLEASE, F_UNLCK);
    leased_ = false;
    broken_ = true;
    return WriterFound{};
  }
  if (auto pid = other_writer_of(fd_)) return WriterFound{pid};
  return std::nullopt;
}

}  // namespace morvet
