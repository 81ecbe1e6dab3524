// The app's own notes: read at a start through the whole-file door with no link followed, appended to and
// emptied only once what was opened is judged the app's.
#include "core/own_notes.hpp"

#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "core/errno_text.hpp"
#include "core/fd_write.hpp"
#include "core/logging.hpp"
#include "core/scoped_fd.hpp"
#include "core/whole_file.hpp"

namespace morvet {

OwnNote read_own_note(int dir_fd, const std::filesystem::path& name, size_t cap) {
  // The whole-file door logs what it refuses, with the name and why.
  WholeFile read = read_file_whole(dir_fd, name, WholeFileHow{.cap = cap, .follow_link = false});
  OwnNote note;
  switch (read.kind) {
    case WholeFile::Kind::Read:
      note.kind = OwnNote::Kind::Read;
      note.text = std::move(read.text);
      break;
    case WholeFile::Kind::Missing:
      // A part of the path that is no folder is no note either, but not the plain absence.
      if (read.err != ENOENT) {
        note.kind = OwnNote::Kind::Failed;
        log::warn("morvet_gui_lib::own_notes", "{} is not read as a note of the app: {}", name.string(), read.why());
      }
      break;
    case WholeFile::Kind::Link:
    case WholeFile::Kind::NotRegular: note.kind = OwnNote::Kind::NotANote; break;
    case WholeFile::Kind::TooLarge:
    case WholeFile::Kind::Sparse: note.kind = OwnNote::Kind::TooLarge; break;
    case WholeFile::Kind::Failed: note.kind = OwnNote::Kind::Failed; break;
  }
  return note;
}

std::optional<std::string> not_own_file(const struct stat& st) {
  if (!S_ISREG(st.st_mode)) return file_type_words(st.st_mode) + ", not a regular file";
  if (st.st_nlink != 1)
    return fmt::format("a file of {} names (a hard link), not the app's own", static_cast<unsigned long>(st.st_nlink));
  if (st.st_uid != ::geteuid())
    return fmt::format("a file of another user (uid {}), not the app's own", static_cast<unsigned long>(st.st_uid));
  return std::nullopt;
}

namespace {

// Opens the note at `path` with `flags` (never following a link, never waiting on a FIFO); the
// descriptor, or why not. `missing` tells a name with nothing at it from the other failures.
Result<ScopedFd> open_note_unjudged(const std::filesystem::path& path, int flags, struct stat& st,
                                    bool* missing = nullptr) {
  ScopedFd fd(::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600));
  if (fd.fd < 0) {
    const int err = errno;
    if (missing != nullptr) *missing = err == ENOENT;
    return fail(err == ELOOP ? std::string("a link, not followed") : errno_text(err));
  }
  if (::fstat(fd.fd, &st) != 0) return fail(errno_text(errno));
  return fd;
}

// The same, judged: only the app's own file.
Result<ScopedFd> open_own_note(const std::filesystem::path& path, int flags, struct stat& st, bool* missing = nullptr) {
  auto fd = open_note_unjudged(path, flags, st, missing);
  if (!fd) return fd;
  if (auto why = not_own_file(st)) return fail(std::move(*why));
  return fd;
}

}  // namespace

std::expected<uint64_t, OwnAppendRefusal> append_own_note(const std::filesystem::path& path, std::string_view lines,
                                                          const OwnAppendHow& how) {
  auto refused = [](std::string why) { return std::unexpected(OwnAppendRefusal{std::move(why)}); };
  struct stat st {};
  // Read-write, to look at the last byte.
  auto fd = open_note_unjudged(path, O_RDWR | O_CREAT | O_APPEND, st);
  if (!fd) return refused(fd.error());
  if (auto why = not_own_file(st)) {
    OwnAppendRefusal refusal{std::move(*why)};
    if (S_ISREG(st.st_mode) && st.st_nlink > 1 && st.st_uid == ::geteuid()) refusal.shared = std::move(*fd);
    return std::unexpected(std::move(refusal));
  }
  std::string parted;
  char last = '\n';
  if (st.st_size > 0 && ::pread(fd->fd, &last, 1, st.st_size - 1) == 1 && last != '\n') {
    parted.reserve(lines.size() + 1);
    parted.push_back('\n');
    parted.append(lines);
    lines = parted;
  }
  if (const int err = write_all_fd(fd->fd, lines)) return refused(errno_text(err));
  if (how.flush && ::fdatasync(fd->fd) != 0) return refused(errno_text(errno));
  // A new (or emptied) file: its name outlives a power cut too. (Flushed here rather than through
  // core/file_io, which stands above this file.)
  if (st.st_size == 0 && how.flush) {
    ScopedFd folder(::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.fd >= 0) (void)::fsync(folder.fd);
  }
  // The length of what was written to, never of what the name leads to by now.
  if (::fstat(fd->fd, &st) != 0) return refused(errno_text(errno));
  return static_cast<uint64_t>(st.st_size);
}

Status empty_own_note(const std::filesystem::path& path) {
  struct stat st {};
  bool missing = false;
  auto fd = open_own_note(path, O_WRONLY, st, &missing);
  if (!fd) {
    if (missing) return {};
    return fail(fd.error());
  }
  if (st.st_size == 0) return {};
  if (::ftruncate(fd->fd, 0) != 0) return fail(errno_text(errno));
  // An emptying that never reaches the disk leaves ids the note no longer holds: passed over at a start.
  (void)::fdatasync(fd->fd);
  return {};
}

}  // namespace morvet
