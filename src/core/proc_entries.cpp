// /proc's process folders read one way: its numeric entries, a process's folder, its files, its fd/ listing.
#include "core/proc_entries.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <optional>
#include <string_view>

#include "core/folder_names.hpp"

namespace morvet {

namespace {

// Reads process information from /proc. proc_pids turns folder names into pids, open_proc_folder
// gives a descriptor for one process, and the other readers open names relative to that
// descriptor, so a caller opens the folder first and passes its number on. A failed open shows as
// an empty list, nothing, false or a negative descriptor, without an error text.
std::optional<pid_t> listed_pid(std::string_view name) {
  pid_t pid = 0;
  const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
  // The whole name has to be a positive number: "123" gives 123, "12a" stops before its end,
  // "self" does not parse, and a number too large for pid_t sets ec.
  if (ec != std::errc() || end != name.data() + name.size() || pid <= 0) return std::nullopt;
  return pid;
}

}  // namespace

std::vector<pid_t> proc_pids() {
  std::vector<pid_t> out;
  ScopedFd procs(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (procs.fd < 0) return out;
  for (const auto& name : folder_names(procs.fd)) {
    if (const auto pid = listed_pid(name)) out.push_back(*pid);
  }
  return out;
}

ScopedFd open_proc_folder(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid);
  return ScopedFd(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
}

std::optional<std::string> read_proc_file(int proc, const char* name, size_t cap) {
  ScopedFd file(::openat(proc, name, O_RDONLY | O_CLOEXEC));
  if (file.fd < 0) return std::nullopt;
  std::string text;
  char buf[16384];
  while (text.size() < cap) {
    // Asks only for what is left of the cap: with a cap of 20000 and 16384 bytes held, this read
    // takes at most 3616.
    const ssize_t n = ::read(file.fd, buf, std::min(sizeof buf, cap - text.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  if (text.empty()) return std::nullopt;
  return text;
}

bool any_proc_line(int proc, const char* name, size_t line_cap, const std::function<bool(std::string_view)>& hit) {
  ScopedFd file(::openat(proc, name, O_RDONLY | O_CLOEXEC));
  if (file.fd < 0) return false;
  std::string pending;
  // Inside a line already past the cap: what comes until its end belongs to it, and is dropped with it.
  bool dropping = false;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(file.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf, static_cast<size_t>(n));
    size_t start = 0;
    for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      // The newline that ends an over-long line also ends the dropping: its tail is skipped, and
      // the line after it counts again.
      const bool whole = !dropping && nl - start <= line_cap;
      dropping = false;
      if (whole && hit(std::string_view(pending).substr(start, nl - start))) return true;
    }
    pending.erase(0, start);
    // Only an unfinished line is left here, so pending never grows beyond line_cap plus one block.
    if (pending.size() > line_cap) {
      pending.clear();
      dropping = true;
    }
  }
  // A last line without a newline is still offered to hit, unless it is the tail of a dropped one.
  return !dropping && !pending.empty() && hit(pending);
}

ProcDescriptors proc_descriptors(int proc) {
  ProcDescriptors out;
  out.dir = ScopedFd(::openat(proc, "fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (out.dir.fd >= 0) out.names = folder_names(out.dir.fd);
  return out;
}

}  // namespace morvet
