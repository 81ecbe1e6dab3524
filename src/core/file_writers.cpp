// Other processes' writable descriptors and shared writable mappings of one file, read from /proc.
#include "core/file_writers.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/folder_names.hpp"
#include "core/scoped_fd.hpp"

namespace morvet {

namespace {

std::optional<pid_t> pid_of(std::string_view name) {
  pid_t pid = 0;
  const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
  if (ec != std::errc() || end != name.data() + name.size() || pid <= 0) return std::nullopt;
  return pid;
}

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
  std::optional<uint64_t> ino;  // where the kernel shows it
};

std::optional<DescriptorInfo> descriptor_info(int fdinfo_dir, const std::string& fd) {
  ScopedFd info(::openat(fdinfo_dir, fd.c_str(), O_RDONLY | O_CLOEXEC));
  if (info.fd < 0) return std::nullopt;
  char buf[512];
  ssize_t n;
  while ((n = ::read(info.fd, buf, sizeof buf)) < 0 && errno == EINTR) {
  }
  if (n <= 0) return std::nullopt;
  const std::string_view text(buf, static_cast<size_t>(n));
  const auto flags = fdinfo_number<unsigned>(text, "flags:", 8);
  if (!flags) return std::nullopt;
  return DescriptorInfo{*flags, fdinfo_number<uint64_t>(text, "\nino:", 10)};
}

// Whether the process open as `proc` (its /proc folder) holds a descriptor of the file for writing. The
// file behind another process's descriptor is looked at only once its number is the file's: a look at
// it asks its file system, which may hang (a network mount gone), where the kernel's own records do not.
bool writes_by_descriptor(int proc, dev_t dev, ino_t ino) {
  ScopedFd fds(::openat(proc, "fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fds.fd < 0) return false;
  ScopedFd infos(-1);
  for (const auto& fd : folder_names(fds.fd)) {
    // The link's own bits show how the descriptor was opened: without the owner's write bit, not for
    // writing (a filter only; fdinfo's flags decide).
    struct stat link {};
    if (::fstatat(fds.fd, fd.c_str(), &link, AT_SYMLINK_NOFOLLOW) != 0 || (link.st_mode & S_IWUSR) == 0) continue;
    if (infos.fd < 0) infos = ScopedFd(::openat(proc, "fdinfo", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (infos.fd < 0) return false;
    const auto info = descriptor_info(infos.fd, fd);
    if (!info || (info->flags & O_ACCMODE) == O_RDONLY || (info->flags & O_PATH) != 0) continue;
    if (info->ino && *info->ino != static_cast<uint64_t>(ino)) continue;
    // The descriptor's own file (the link followed), whatever name it was opened by.
    struct stat st {};
    if (::fstatat(fds.fd, fd.c_str(), &st, 0) == 0 && st.st_dev == dev && st.st_ino == ino) return true;
  }
  return false;
}

// Whether a line of /proc/<pid>/maps ("start-end perms offset major:minor inode path") maps the file
// shared and writable: what is written through it reaches the file, which keeps its times meanwhile.
bool maps_writable(std::string_view line, dev_t dev, ino_t ino) {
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
  return makedev(major_no, minor_no) == dev && ino_no == static_cast<uint64_t>(ino);
}

bool writes_by_mapping(int proc, dev_t dev, ino_t ino) {
  ScopedFd maps(::openat(proc, "maps", O_RDONLY | O_CLOEXEC));
  if (maps.fd < 0) return false;
  std::string pending;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(maps.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf, static_cast<size_t>(n));
    size_t start = 0;
    for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      if (maps_writable(std::string_view(pending).substr(start, nl - start), dev, ino)) return true;
    }
    pending.erase(0, start);
    // A line is a path at most long: one past that is no line of a mapping.
    if (pending.size() > 8192) pending.clear();
  }
  return !pending.empty() && maps_writable(pending, dev, ino);
}

}  // namespace

std::optional<pid_t> other_writer_of(dev_t dev, ino_t ino) {
  ScopedFd procs(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (procs.fd < 0) return std::nullopt;
  const pid_t self = ::getpid();
  for (const auto& name : folder_names(procs.fd)) {
    const auto pid = pid_of(name);
    if (!pid || *pid == self) continue;
    ScopedFd proc(::openat(procs.fd, name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (proc.fd < 0) continue;
    if (writes_by_descriptor(proc.fd, dev, ino) || writes_by_mapping(proc.fd, dev, ino)) return *pid;
  }
  return std::nullopt;
}

}  // namespace morvet
