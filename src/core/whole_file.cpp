// The one whole-file reader: open without blocking, judge the descriptor, read no more than the cap.
#include "core/whole_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>
#include <system_error>
#include <tuple>

#include <fmt/format.h>

#include "core/errno_text.hpp"
#include "core/logging.hpp"
#include "core/process_resets.hpp"

namespace morvet {

namespace {

constexpr const char* kWholeFileTarget = "morvet_gui_lib::whole_file";

std::string size_words(unsigned long long bytes) {
  if (bytes >= kMiB && bytes % kMiB == 0) return fmt::format("{} MiB", bytes / kMiB);
  if (bytes >= 1024 && bytes % 1024 == 0) return fmt::format("{} KiB", bytes / 1024);
  return fmt::format("{} bytes", bytes);
}

// What tells one refusal of a name from the next: why, and the version of the file refused.
using RefusalKey = std::tuple<int, int, dev_t, ino_t, off_t, int64_t>;

RefusalKey refusal_key(const WholeFile& out) {
  const bool looked = out.kind != WholeFile::Kind::Failed && out.kind != WholeFile::Kind::Link;
  if (!looked) return {static_cast<int>(out.kind), out.err, 0, 0, 0, 0};
  const int64_t mtime_ns = static_cast<int64_t>(out.st.st_mtim.tv_sec) * 1000000000 + out.st.st_mtim.tv_nsec;
  return {static_cast<int>(out.kind), 0, out.st.st_dev, out.st.st_ino, out.st.st_size, mtime_ns};
}

// The refusals logged, by name. Bounded: past the bound it starts over, which costs a line more per name.
constexpr size_t kRefusalsKept = 1024;
struct Refusals {
  std::mutex mu;
  std::map<std::string, RefusalKey> logged;
};

Refusals& refusals() {
  static Refusals* made = [] {
    auto* r = new Refusals();  // never freed: a read may log while the process ends
    note_process_reset([r] {
      std::lock_guard<std::mutex> g(r->mu);
      r->logged.clear();
    });
    return r;
  }();
  return *made;
}

// Whether this refusal of `label` differs from the last one logged (and notes it).
bool new_refusal(const std::string& label, const RefusalKey& key) {
  Refusals& r = refusals();
  std::lock_guard<std::mutex> g(r.mu);
  auto it = r.logged.find(label);
  if (it != r.logged.end()) {
    if (it->second == key) return false;
    it->second = key;
    return true;
  }
  if (r.logged.size() >= kRefusalsKept) r.logged.clear();
  r.logged.emplace(label, key);
  return true;
}

// A file that reads again is forgotten, so that its next refusal is told even when it looks as before.
void forget_refusal(const std::string& label) {
  Refusals& r = refusals();
  std::lock_guard<std::mutex> g(r.mu);
  if (!r.logged.empty()) r.logged.erase(label);
}

void log_refusal(const std::string& label, const WholeFile& out) {
  if (out.kind == WholeFile::Kind::Missing) return;
  if (out.kind == WholeFile::Kind::Read) {
    forget_refusal(label);
    return;
  }
  if (!new_refusal(label, refusal_key(out))) return;
  log::warn(kWholeFileTarget, "{} is not read: {}", label, out.why());
}

// Reads the judged regular file `fd` to its end, no more than `cap` bytes.
void read_judged(int fd, WholeFile& out) {
  // Sized from the file, so a journal of many megabytes is one allocation and a few large reads.
  const auto seen = static_cast<unsigned long long>(std::max<off_t>(out.st.st_size, 0));
  std::string text;
  text.resize(static_cast<size_t>(std::min<unsigned long long>(seen, out.cap)) + 1);
  size_t used = 0;
  while (true) {
    if (used == text.size()) {
      if (used > out.cap) break;
      text.resize(std::min(used + std::max<size_t>(used, 65536), out.cap + 1));
    }
    const ssize_t n = ::read(fd, text.data() + used, text.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      out.kind = WholeFile::Kind::Failed;
      out.err = errno;
      return;
    }
    if (n == 0) break;
    used += static_cast<size_t>(n);
  }
  if (used > out.cap) {
    // It grew past the cap since the look: not read whole, so not read.
    out.kind = WholeFile::Kind::TooLarge;
    out.st.st_size = static_cast<off_t>(used);
    return;
  }
  text.resize(used);
  out.text = std::move(text);
  out.kind = WholeFile::Kind::Read;
}

// Judges the open `fd`: true when it is a regular file within the cap, else `out` says why not.
bool judge(int fd, WholeFile& out) {
  if (::fstat(fd, &out.st) != 0) {
    out.kind = WholeFile::Kind::Failed;
    out.err = errno;
    return false;
  }
  if (!S_ISREG(out.st.st_mode)) {
    out.kind = WholeFile::Kind::NotRegular;
    return false;
  }
  if (static_cast<unsigned long long>(out.st.st_size) > out.cap) {
    out.kind = WholeFile::Kind::TooLarge;
    return false;
  }
  const auto length = static_cast<unsigned long long>(out.st.st_size);
  const auto held = static_cast<unsigned long long>(out.st.st_blocks) * 512;
  if (length >= kSparseFloor && held < length / kSparseShare) {
    out.kind = WholeFile::Kind::Sparse;
    return false;
  }
  return true;
}

// Opens `name` without blocking: the descriptor, or -1 with `out` saying why.
ScopedFd open_nonblocking(int dir_fd, const std::filesystem::path& name, const WholeFileHow& how, WholeFile& out) {
  out.cap = how.cap;
  // O_NONBLOCK: a FIFO or a device put at the name never holds the reader at its open; O_NOCTTY: a
  // terminal there never becomes ours.
  const int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | (how.follow_link ? 0 : O_NOFOLLOW);
  ScopedFd fd(::openat(dir_fd, name.c_str(), flags));
  if (fd.fd < 0) {
    out.err = errno;
    if (out.err == ENOENT || out.err == ENOTDIR) out.kind = WholeFile::Kind::Missing;
    else if (out.err == ELOOP && !how.follow_link) out.kind = WholeFile::Kind::Link;
    else out.kind = WholeFile::Kind::Failed;
  }
  return fd;
}

}  // namespace

std::string file_type_words(mode_t mode) {
  if (S_ISREG(mode)) return "a regular file";
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISLNK(mode)) return "a link";
  return "of an unknown type";
}

std::string WholeFile::why() const {
  switch (kind) {
    case Kind::Read: return {};
    case Kind::Link: return "a link, not followed";
    case Kind::NotRegular: return file_type_words(st.st_mode) + ", not a regular file";
    case Kind::TooLarge:
      return fmt::format("larger than its {} cap ({} bytes)", size_words(cap),
                         static_cast<unsigned long long>(st.st_size));
    case Kind::Sparse:
      return fmt::format("a sparse file ({} bytes long, {} of them on disk), not a store of text",
                         static_cast<unsigned long long>(st.st_size),
                         static_cast<unsigned long long>(st.st_blocks) * 512);
    case Kind::Missing:
    case Kind::Failed: break;
  }
  return errno_text(err);
}

WholeFile read_file_whole(int dir_fd, const std::filesystem::path& name, const WholeFileHow& how) {
  WholeFile out;
  ScopedFd fd = open_nonblocking(dir_fd, name, how, out);
  if (fd.fd >= 0 && judge(fd.fd, out)) read_judged(fd.fd, out);
  if (!how.quiet) log_refusal(how.shown.empty() ? name.string() : how.shown, out);
  if (how.keep_fd && out.read()) out.fd = std::move(fd);
  return out;
}

WholeFile open_file_judged(int dir_fd, const std::filesystem::path& name, const WholeFileHow& how) {
  WholeFile out;
  ScopedFd fd = open_nonblocking(dir_fd, name, how, out);
  if (fd.fd >= 0 && judge(fd.fd, out)) {
    out.kind = WholeFile::Kind::Read;
    out.fd = std::move(fd);
  }
  if (!how.quiet) log_refusal(how.shown.empty() ? name.string() : how.shown, out);
  return out;
}

WholeFile read_fd_whole(int fd, size_t cap, const std::string& label) {
  WholeFile out;
  out.cap = cap;
  if (judge(fd, out)) read_judged(fd, out);
  log_refusal(label, out);
  return out;
}

}  // namespace morvet
