// Opening below a folder's descriptor: openat2 where the kernel has it, else a no-follow walk.
#include "core/open_inside.hpp"

#include <dirent.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <deque>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/atomic_replace.hpp"
#include "core/fd_write.hpp"
#include "core/paths.hpp"

namespace morvet {

namespace fs = std::filesystem;

namespace {

// As many links as the kernel follows in one lookup.
constexpr int kMaxInsideLinks = 40;

// One folder the walk has entered: its open descriptor and the name it was entered by. The first
// entry of a stack stands for the starting folder itself and has an empty name.
struct WalkStep {
  ScopedFd fd;
  std::string name;
};

// Drops the root of an absolute path, "." and the empty part of a trailing slash, but keeps "..",
// which the walk can apply only once the links before it are resolved: "/a/./b/../c/" gives a, b,
// .., c.
std::deque<std::string> path_parts(const fs::path& p) {
  std::deque<std::string> out;
  for (const auto& c : p.relative_path()) {
    std::string s = c.string();
    if (!s.empty() && s != ".") out.push_back(std::move(s));
  }
  return out;
}

// Starts at 1 because entry 0 is the folder itself. With a and b entered and `last` "c" this gives
// a/b/c; with an empty `last`, a/b.
fs::path place_of(const std::vector<WalkStep>& stack, const std::string& last) {
  fs::path place;
  for (size_t i = 1; i < stack.size(); ++i) place /= stack[i].name;
  if (!last.empty()) place /= last;
  return place;
}

// The path as the folder sees it: ".." taken back, nothing followed (no link lies on it).
fs::path normal_place(const fs::path& rel) {
  // Taking ".." back by text is right only because openat2 has by then opened the path with links
  // refused: "a/../b" is "b" just when a is no link.
  std::vector<std::string> parts;
  for (auto& s : path_parts(rel)) {
    if (s != "..") {
      parts.push_back(std::move(s));
    } else if (!parts.empty()) {
      parts.pop_back();
    }
  }
  fs::path place;
  for (const auto& s : parts) place /= s;
  return place;
}

// Asked after a failed open, to tell a link from any other cause. A failed look counts as no link,
// so the caller reports the open's own error.
bool is_link_at(int dir, const std::string& name) {
  struct stat st {};
  return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

std::expected<std::string, int> read_link_at(int dir, const std::string& name) {
  std::string buf(4096, '\0');
  const ssize_t n = ::readlinkat(dir, name.c_str(), buf.data(), buf.size());
  if (n < 0) return std::unexpected(errno);
  // readlinkat cuts a long target without saying so, so a full buffer is taken as a cut one: 4,095
  // bytes pass, 4,096 do not.
  if (static_cast<size_t>(n) >= buf.size()) return std::unexpected(ENAMETOOLONG);
  buf.resize(static_cast<size_t>(n));
  return buf;
}

// An absolute link target below the folder (as the caller named it, or its real path), relative to it.
std::optional<fs::path> below_folder(const fs::path& target, const InsideOpen& how, int dir_fd) {
  const fs::path t = target.lexically_normal();
  // An empty root (none named, or no path for the descriptor) is skipped. The comparison is by
  // text alone, which is enough because the walk then takes the result part by part from the
  // folder: below /srv/w, /srv/w/a/../b becomes "b".
  for (const fs::path& root : {how.root, fd_path(dir_fd)}) {
    if (!root.is_absolute()) continue;
    const fs::path r = root.lexically_normal();
    if (path_starts_with(t, r)) return t.lexically_relative(r);
  }
  return std::nullopt;
}

// Opens one component, or gives -1 with errno set. Folders on the way are opened with O_PATH,
// which needs no read permission on them. O_DIRECTORY must stay beside it: O_PATH with O_NOFOLLOW
// alone would open a link itself instead of failing on it.
int open_step(int dir, const std::string& name, bool last, const InsideOpen& how) {
  const int dir_flags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  const int flags = last ? how.flags | O_NOFOLLOW | O_CLOEXEC : dir_flags;
  int fd = ::openat(dir, name.c_str(), flags, how.mode);
  const bool makes_dir = !last || (how.flags & O_DIRECTORY) != 0;
  if (fd < 0 && errno == ENOENT && how.make_dirs && makes_dir) {
    // EEXIST means that another process made the name first. The second open keeps O_NOFOLLOW, so
    // a link put there meanwhile is not entered.
    if (::mkdirat(dir, name.c_str(), 0755) != 0 && errno != EEXIST) return -1;
    fd = ::openat(dir, name.c_str(), flags, how.mode);
  }
  return fd;
}

}  // namespace

int replace_file_in_folder(int dir_fd, const std::string& name, std::string_view bytes, std::optional<mode_t> mode) {
  AtomicReplaceOptions how;
  how.mode = mode;
  auto done = atomic_replace_bytes(dir_fd, name, bytes, how);
  return done ? 0 : done.error().err;
}

fs::path fd_path(int fd) {
  std::error_code ec;
  fs::path p = fs::read_symlink(fs::path("/proc/self/fd") / std::to_string(fd), ec);
  return ec ? fs::path() : p;
}

std::expected<ScopedFd, int> open_folder(const fs::path& path) {
  ScopedFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.fd < 0) return std::unexpected(errno);
  return fd;
}

std::expected<OpenedInside, int> open_inside_walk(int dir_fd, const fs::path& rel, const InsideOpen& how) {
  std::vector<WalkStep> stack;
  // A duplicate, so that the stack owns all its descriptors and the caller's stays open.
  stack.push_back({ScopedFd(::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0)), ""});
  if (stack.back().fd.fd < 0) return std::unexpected(errno);
  std::deque<std::string> todo = path_parts(rel);
  int links = 0;
  while (!todo.empty()) {
    const std::string name = todo.front();
    todo.pop_front();
    if (name == "..") {
      if (stack.size() == 1) return std::unexpected(EXDEV);
      // Goes back to the descriptor already held rather than opening "..", which would lead
      // elsewhere if the folder had been moved during the walk.
      stack.pop_back();
      continue;
    }
    const int cur = stack.back().fd.fd;
    const bool last = todo.empty();
    const int fd = open_step(cur, name, last, how);
    if (fd < 0) {
      // Saved before the look at the link, which may overwrite errno.
      const int err = errno;
      if (!is_link_at(cur, name)) return std::unexpected(err);
      // Counted over the whole walk, so two links that lead to each other end at the 41st.
      if (how.links == InsideLinks::Refuse || ++links > kMaxInsideLinks) return std::unexpected(ELOOP);
      auto target = read_link_at(cur, name);
      if (!target) return std::unexpected(target.error());
      std::deque<std::string> next;
      if (fs::path(*target).is_absolute()) {
        auto inside = below_folder(*target, how, dir_fd);
        if (!inside) return std::unexpected(ELOOP);
        // An absolute target starts again from the folder, so all but entry 0 is let go.
        stack.erase(stack.begin() + 1, stack.end());
        next = path_parts(*inside);
      } else {
        next = path_parts(*target);
      }
      todo.insert(todo.begin(), next.begin(), next.end());
      continue;
    }
    if (last) return OpenedInside{ScopedFd(fd), place_of(stack, name)};
    stack.push_back({ScopedFd(fd), name});
  }
  // The way led back to a folder of the stack: open it as asked.
  const int fd = ::openat(stack.back().fd.fd, ".", how.flags | O_CLOEXEC, how.mode);
  if (fd < 0) return std::unexpected(errno);
  // Reached for an empty `rel` or one such as "a/..", where the place is empty: the folder itself.
  return OpenedInside{ScopedFd(fd), place_of(stack, "")};
}

std::expected<OpenedInside, int> open_inside(int dir_fd, const fs::path& rel, const InsideOpen& how) {
  // openat2 makes no missing folders on the way; only the walk does.
  if (how.make_dirs) return open_inside_walk(dir_fd, rel, how);
  open_how oh{};
  oh.flags = static_cast<uint64_t>(how.flags | O_NOFOLLOW | O_CLOEXEC);
  // openat2 answers EINVAL to a mode given without O_CREAT, which below would pass for a kernel
  // lacking the call.
  oh.mode = (how.flags & O_CREAT) != 0 ? how.mode : 0;
  oh.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  // The kernel refuses an empty path with ENOENT; "." opens the folder itself.
  const std::string text = rel.empty() ? std::string(".") : rel.string();
  int err = 0;
  for (int attempt = 0; attempt < 3; ++attempt) {
    const long fd = ::syscall(SYS_openat2, dir_fd, text.c_str(), &oh, sizeof oh);
    if (fd >= 0) return OpenedInside{ScopedFd(static_cast<int>(fd)), normal_place(rel)};
    err = errno;
    // A rename elsewhere during the lookup: the kernel asks for another try.
    if (err != EAGAIN) break;
  }
  // ENOSYS: an older kernel; EPERM: a seccomp filter that does not know the call (the walk meets any
  // real refusal again).
  const bool no_openat2 = err == ENOSYS || err == EINVAL || err == EPERM;
  // Under Refuse, ELOOP is the final answer; under Inside, the walk resolves the link and checks
  // its target.
  const bool link_inside = err == ELOOP && how.links == InsideLinks::Inside;
  if (no_openat2 || link_inside || err == EAGAIN) return open_inside_walk(dir_fd, rel, how);
  return std::unexpected(err);
}

}  // namespace morvet
