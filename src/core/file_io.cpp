// Whole-file reads and writes through the system calls, retried on interruption.
#include "core/file_io.hpp"

#include <algorithm>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <system_error>

#include <fmt/format.h>

#include "core/fd_write.hpp"
#include "core/home_areas.hpp"
#include "core/scoped_fd.hpp"
#include "core/text_util.hpp"

namespace morvet {

namespace fs = std::filesystem;

// Reads go through the whole-file door, whose refusal becomes the error text; writes either fill
// the target in place or build a replacement beside it. The replacing functions all end in
// replace_with and differ in the options they set and in the fill callback, which takes its bytes
// from memory or from a descriptor. replace_with hands that callback to atomic_replace, with the
// caller's last check appended.
void remove_quietly(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
}

Result<std::string> read_whole_file(const fs::path& path, size_t cap, bool follow_link) {
  WholeFile read = read_file_whole(path, WholeFileHow{.cap = cap, .follow_link = follow_link});
  if (!read.read()) return fail(read.why());
  // A plain return would copy a member of a local, here up to `cap` bytes, so it is moved out.
  return std::move(read.text);
}

Result<std::string> read_whole_fd(int fd, size_t cap, const std::string& label) {
  WholeFile read = read_fd_whole(fd, cap, label);
  if (!read.read()) return fail(read.why());
  return std::move(read.text);
}

Status write_whole_file(const fs::path& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return fail(errno_text(errno));
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, since close may overwrite errno.
      int err = errno;
      ::close(fd);
      return fail(errno_text(err));
    }
    done += static_cast<size_t>(n);
  }
  // Some file systems report a delayed write error only at close, so success is not claimed before
  // it.
  if (::close(fd) != 0) return fail(errno_text(errno));
  return {};
}

int write_new_file(const fs::path& path, std::string_view bytes) {
  // O_EXCL fails on a taken name, even a dangling link, so the removal below is reached only once
  // this call has created the file.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return errno;
  int err = write_all_fd(fd, bytes);
  // The first error wins: close's errno counts only when the write went through.
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) {
    std::error_code ignored;
    fs::remove(path, ignored);
  }
  return err;
}

Status replace_whole_file(const fs::path& path, std::string_view bytes, std::optional<mode_t> mode,
                          std::string_view temp_tag) {
  ReplaceFileOptions options;
  options.mode = mode;
  options.temp_tag = std::string(temp_tag);
  return replace_file_atomically(path, bytes, options);
}

Status replace_file_keeping_mode(const fs::path& path, std::string_view bytes) {
  ReplaceFileOptions options;
  struct stat st {};
  // The mask drops the file type and keeps the setuid, setgid and sticky bits: 0100644 becomes
  // 0644. With nothing there, or no regular file, `mode` stays unset.
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) options.mode = st.st_mode & 07777;
  options.bare_errors = true;
  return replace_file_atomically(path, bytes, options);
}

namespace {

// Copies what is left of `from` to `to`: 0 or the errno of the failed read or write.
int copy_fd(int from, int to) {
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(from, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return 0;
    // A short read is not the end, only 0 is; just the `n` bytes read are passed on, as the rest
    // of `buf` is stale.
    if (const int err = write_all_fd(to, std::string_view(buf, static_cast<size_t>(n))); err != 0) return err;
  }
}

// The temporary file beside `path` filled by `fill` (0 or an errno), then renamed over `path`.
Status replace_with(const fs::path& path, const ReplaceFileOptions& options, const std::function<int(int)>& fill);

}  // namespace

Status replace_file_atomically(const fs::path& path, std::string_view bytes, const ReplaceFileOptions& options) {
  return replace_with(path, options, [&](int fd) { return write_all_fd(fd, bytes); });
}

Status copy_file_atomically(const fs::path& source, const fs::path& path, const ReplaceFileOptions& options) {
  const int from = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (from < 0) return fail(options.bare_errors ? errno_text(errno) : "open source: " + errno_text(errno));
  // The fill reads `from` while replace_with runs, so it is closed only afterwards.
  Status st = replace_with(path, options, [&](int fd) { return copy_fd(from, fd); });
  ::close(from);
  return st;
}

Status copy_open_file_atomically(int from, const fs::path& path, const ReplaceFileOptions& options) {
  // copy_fd starts at the current offset, which the caller may have moved by reading. A pipe
  // cannot seek and fails here, before any temporary file is made.
  if (::lseek(from, 0, SEEK_SET) < 0)
    return fail(options.bare_errors ? errno_text(errno) : "open source: " + errno_text(errno));
  return replace_with(path, options, [&](int fd) { return copy_fd(from, fd); });
}

namespace {

Status replace_with(const fs::path& path, const ReplaceFileOptions& options, const std::function<int(int)>& fill) {
  // A bare name such as "a.txt" has an empty parent, which open would refuse; "." stands for it.
  const fs::path folder = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  // O_PATH is enough to name entries relative to the folder and needs no read permission on it.
  ScopedFd dir(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (dir.fd < 0) return fail(options.bare_errors ? errno_text(errno) : "write temp: " + errno_text(errno));
  AtomicReplaceOptions how;
  how.mode = options.mode;
  how.owner = options.owner;
  how.temp_tag = options.temp_tag;
  how.sync = options.sync;
  if (private_file_place(path)) how.other_names_kept = note_replaced_private_file;
  // The check runs once the bytes are on disk, so that nothing slow lies between it and the rename.
  const auto fill_then_check = [&](int fd) {
    // A failed fill skips the check. With no check to run, flushing is left to atomic_replace
    // through `how.sync`.
    if (const int err = fill(fd); err != 0 || !options.before_rename) return err;
    if (options.sync && ::fdatasync(fd) != 0 && flush_failed(errno)) return errno;
    return options.before_rename();
  };
  auto done = atomic_replace(dir.fd, path.filename().string(), fill_then_check, how);
  if (!done) return fail(options.bare_errors ? errno_text(done.error().err) : done.error().text());
  return {};
}

}  // namespace

int sync_folder(const fs::path& dir) {
  // fsync refuses an O_PATH descriptor, so the folder is opened for reading here, unlike in
  // replace_with.
  const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  const int err = ::fsync(fd) == 0 ? 0 : errno;
  ::close(fd);
  return err;
}

bool is_directory_path(const std::filesystem::path& path) {
  // With an error code passed, a failed lookup yields false instead of throwing.
  std::error_code ec;
  return std::filesystem::is_directory(path, ec);
}

bool is_regular_file_path(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

}  // namespace morvet
