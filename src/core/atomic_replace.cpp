// The atomic replace: temporary file, write, flush, rename, folder flush, one policy for each step; the
// removal of temporaries dead writers left.
#include "core/atomic_replace.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "core/descendants.hpp"
#include "core/fd_write.hpp"
#include "core/folder_names.hpp"
#include "core/scoped_fd.hpp"

namespace morvet {

namespace {

std::atomic<uint64_t> g_temp_counter{0};

// A descriptor of the folder that fsync accepts (`dir_fd` may be an O_PATH one).
int sync_folder_fd(int dir_fd) {
  ScopedFd readable(::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (readable.fd < 0) return errno;
  return ::fsync(readable.fd) == 0 ? 0 : errno;
}

// The replaced file's status when it has names besides the target and the caller's own one.
std::optional<struct stat> other_names_of(int dir_fd, const std::string& name, const std::string& own_link) {
  struct stat st {};
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  nlink_t own = 1;
  struct stat own_st {};
  if (!own_link.empty() && ::fstatat(dir_fd, own_link.c_str(), &own_st, AT_SYMLINK_NOFOLLOW) == 0 &&
      own_st.st_dev == st.st_dev && own_st.st_ino == st.st_ino)
    ++own;
  if (st.st_nlink <= own) return std::nullopt;
  return st;
}

// The numbers of this process's temporaries being written now: its other ones are leftovers.
std::mutex g_in_flight_mu;
std::set<uint64_t> g_in_flight;

struct InFlight {
  explicit InFlight(uint64_t n) : n(n) {
    std::lock_guard<std::mutex> g(g_in_flight_mu);
    g_in_flight.insert(n);
  }
  ~InFlight() {
    std::lock_guard<std::mutex> g(g_in_flight_mu);
    g_in_flight.erase(n);
  }
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;
  uint64_t n;
};

bool all_digits(std::string_view s) {
  return !s.empty() && s.size() <= 19 && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

struct TempName {
  pid_t pid = 0;
  uint64_t n = 0;
};

// ".<name>.<tag>-<pid>-<n>", with "-<k>" after when the first choice was taken; `name` empty: any name.
std::optional<TempName> parse_temp_name(std::string_view entry, const std::string& name, std::string_view tag) {
  const std::string mark = fmt::format(".{}-", tag);
  size_t at = 0;
  if (!name.empty()) {
    const std::string prefix = "." + name + mark;
    if (!entry.starts_with(prefix)) return std::nullopt;
    at = prefix.size();
  } else {
    const size_t found = entry.rfind(mark);
    if (entry.size() < 2 || entry[0] != '.' || found == std::string_view::npos || found < 2) return std::nullopt;
    at = found + mark.size();
  }
  std::string_view rest = entry.substr(at);
  const size_t dash = rest.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const std::string_view pid = rest.substr(0, dash);
  std::string_view n = rest.substr(dash + 1);
  if (const size_t k = n.find('-'); k != std::string_view::npos) {
    if (!all_digits(n.substr(k + 1))) return std::nullopt;
    n = n.substr(0, k);
  }
  if (!all_digits(pid) || !all_digits(n) || pid.size() > 9) return std::nullopt;
  return TempName{static_cast<pid_t>(std::stol(std::string(pid))), std::stoull(std::string(n))};
}

// Whether this process writes the file for the first time: the writers killed before it were other
// processes, and this one removes its own temporaries whatever its write comes to, so the folder is
// looked through once per file (a cache of many thousand files is not listed at every write).
bool first_write_here(int dir_fd, const std::string& name, std::string_view tag) {
  // By the folder's place: a folder's number is taken again by the next one made once it is removed.
  char place[4096];
  const std::string link = fmt::format("/proc/self/fd/{}", dir_fd);
  const ssize_t n = ::readlink(link.c_str(), place, sizeof place);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof place) return true;
  static std::mutex mu;
  static std::set<std::string> written;
  std::lock_guard<std::mutex> g(mu);
  // Bounded: past the cap the files are looked through once more.
  if (written.size() >= 200000) written.clear();
  return written.insert(fmt::format("{}\n{}\n{}", std::string_view(place, static_cast<size_t>(n)), name, tag)).second;
}

// The wall-clock second a process started, from its start in clock ticks after boot.
std::optional<int64_t> start_seconds(const ProcessFacts& facts) {
  const long ticks = ::sysconf(_SC_CLK_TCK);
  struct timespec real {
  }, boot{};
  if (ticks <= 0 || ::clock_gettime(CLOCK_REALTIME, &real) != 0 || ::clock_gettime(CLOCK_BOOTTIME, &boot) != 0)
    return std::nullopt;
  return real.tv_sec - boot.tv_sec + static_cast<int64_t>(facts.start_time / static_cast<unsigned long long>(ticks));
}

// A temporary's writer is dead when no process has its number, when the one that has it has ended or
// started after the temporary was last written (the number was taken again), or when it is this
// process and the temporary is none of the ones it writes now.
bool writer_dead(const TempName& t, const struct stat& st) {
  if (t.pid <= 0) return true;
  if (t.pid == ::getpid()) {
    std::lock_guard<std::mutex> g(g_in_flight_mu);
    return !g_in_flight.contains(t.n);
  }
  if (::kill(t.pid, 0) != 0 && errno == ESRCH) return true;
  const auto facts = process_facts(t.pid);
  // A process that cannot be looked at is taken as the writer.
  if (!facts) return false;
  if (facts->zombie) return true;
  const auto started = start_seconds(*facts);
  // A second of slack for the two clocks' rounding.
  return started && *started > st.st_mtim.tv_sec + 1;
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

size_t remove_dead_temporaries(int dir_fd, const std::string& name, std::string_view tag) {
  size_t removed = 0;
  for (const auto& entry : folder_names(dir_fd)) {
    const auto t = parse_temp_name(entry, name, tag);
    if (!t) continue;
    struct stat st {};
    if (::fstatat(dir_fd, entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    if (writer_dead(*t, st) && ::unlinkat(dir_fd, entry.c_str(), 0) == 0) ++removed;
  }
  return removed;
}

std::expected<void, CommitFault> atomic_replace(int dir_fd, const std::string& name,
                                                const std::function<int(int fd)>& fill, const AtomicReplaceOptions& o) {
  // The process id alone would let two writes of one file share a temporary file; a numbered name and
  // an exclusive create (which also refuses a link planted under the temporary name) keep each its own.
  std::string base = o.temp_name;
  const uint64_t number = g_temp_counter.fetch_add(1);
  const InFlight writing(number);
  if (base.empty()) {
    // A write killed before its rename left its temporary: the next write of the file takes it away,
    // and a secret's copy with it.
    if (first_write_here(dir_fd, name, o.temp_tag)) (void)remove_dead_temporaries(dir_fd, name, o.temp_tag);
    base = fmt::format(".{}.{}-{}-{}", name, o.temp_tag, ::getpid(), number);
  }
  const mode_t mode = o.mode ? *o.mode : o.create_mode;
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    tmp = attempt == 0 ? base : fmt::format("{}-{}", base, g_temp_counter.fetch_add(1));
    fd = ::openat(dir_fd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0 && errno != EEXIST) return std::unexpected(CommitFault{CommitStep::WriteTemp, errno});
  }
  if (fd < 0) return std::unexpected(CommitFault{CommitStep::WriteTemp, EEXIST});
  // A failed step leaves no temporary file: on a full disk it would hold on to the space it took.
  auto abandon = [&](CommitStep step, int err) {
    if (fd >= 0) ::close(fd);
    ::unlinkat(dir_fd, tmp.c_str(), 0);
    return std::unexpected(CommitFault{step, err});
  };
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
