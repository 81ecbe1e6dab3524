// The one reader of the app's own notes at a start: open without blocking, judge the descriptor, cap.
#include "core/own_notes.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "core/logging.hpp"
#include "core/scoped_fd.hpp"

namespace morvet {

namespace {
constexpr const char* kOwnNotesTarget = "morvet_gui_lib::own_notes";
// The system's text for an error (file_io's errno_text sits above this unit: its writers read notes).
std::string error_text(int err) { return std::generic_category().message(err); }
}  // namespace

OwnNote read_own_note(int dir_fd, const std::filesystem::path& name, size_t cap) {
  OwnNote note;
  ScopedFd fd(::openat(dir_fd, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
  if (fd.fd < 0) {
    const int err = errno;
    if (err == ENOENT) return note;
    note.kind = err == ELOOP ? OwnNote::Kind::NotANote : OwnNote::Kind::Failed;
    log::warn(kOwnNotesTarget, "{} is not read as a note of the app: {}", name.string(),
              err == ELOOP ? std::string("a link") : error_text(err));
    return note;
  }
  struct stat st {};
  if (::fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    note.kind = OwnNote::Kind::NotANote;
    log::warn(kOwnNotesTarget, "{} is no regular file; not read as a note of the app", name.string());
    return note;
  }
  if (static_cast<unsigned long long>(st.st_size) > cap) {
    note.kind = OwnNote::Kind::TooLarge;
    log::warn(kOwnNotesTarget, "{} is too large for a note of the app ({} bytes); not read", name.string(), st.st_size);
    return note;
  }
  // A regular file never blocks a read; what grew past the cap since the look is not read whole.
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd.fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      note.kind = OwnNote::Kind::Failed;
      log::warn(kOwnNotesTarget, "{} could not be read: {}", name.string(), error_text(errno));
      note.text.clear();
      return note;
    }
    note.text.append(buf, static_cast<size_t>(n));
    if (note.text.size() > cap) {
      note.kind = OwnNote::Kind::TooLarge;
      log::warn(kOwnNotesTarget, "{} grew too large for a note of the app; not read", name.string());
      note.text.clear();
      return note;
    }
  }
  note.kind = OwnNote::Kind::Read;
  return note;
}

}  // namespace morvet
