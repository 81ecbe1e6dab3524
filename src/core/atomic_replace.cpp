// The atomic replace: temporary file, write, flush, rename, folder flush, one policy for each step.
#include "core/atomic_replace.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/dead_temporaries.hpp"
#include "core/errno_text.hpp"
#include "core/fd_write.hpp"
#include "core/logging.hpp"
#include "core/process_resets.hpp"
#include "core/scoped_fd.hpp"
#include "core/time_format.hpp"
#include "core/whole_file.hpp"

namespace morvet {

// Where a test program makes the rename that sets a record aside fail (core/record_aside_seam.cpp, built
// into the tests alone): weak, so the app, which links no seam, always renames.
[[gnu::weak]] bool record_aside_refused_of_tests();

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

// What tells a record of a change in place from a damaged one (the file was renamed in whole, but a power cut
// may keep a name on blocks never written): a hash of its bytes, 8 at a time.
struct RecordHash {
  uint64_t h = 0x9e3779b97f4a7c15ull;
  uint64_t carry = 0;
  unsigned held = 0;
  void add(const char* p, size_t n) {
    size_t i = 0;
    while (i < n && held != 0) add_byte(p[i++]);
    // Whole words at once: on a little-endian machine a word loaded is the eight bytes as add_byte takes
    // them, so the hash is the same, at a fraction of the cost over a streamed answer's new end.
    if constexpr (std::endian::native == std::endian::little) {
      for (; n - i >= 8; i += 8) {
        std::memcpy(&carry, p + i, 8);
        mix();
      }
    }
    while (i < n) add_byte(p[i++]);
  }
  void add_byte(char c) {
    carry |= static_cast<uint64_t>(static_cast<unsigned char>(c)) << (8 * held);
    if (++held == 8) mix();
  }
  void mix() {
    h = (h ^ carry) * 0x100000001b3ull;
    h ^= h >> 29;
    carry = 0;
    held = 0;
  }
  uint64_t done() {
    if (held) mix();
    return h;
  }
};

// The bytes before a change in place that identify the file it was made for.
constexpr uint64_t kInPlaceWindow = 4096;
constexpr size_t kInPlaceBlock = 256u << 10;
// A change that appends this much or more, writing over no more than the cap, keeps in its record the bytes
// it writes over (as they were and as they become) in place of its whole new end: a streamed answer's save
// writes over its row's last members and the rows after it, and appends the answer's new text. A shorter
// change keeps its new end whole, and so is finished from its record whenever it was cut.
constexpr uint64_t kInPlaceAppendedLong = uint64_t{1} << 20;
constexpr uint64_t kInPlaceOverwrittenCap = 256u << 10;

// `len` bytes of `fd` from `at` on added to `hash`: false when they cannot all be read.
bool add_range(int fd, uint64_t at, uint64_t len, RecordHash& hash) {
  std::vector<char> buf(static_cast<size_t>(std::min<uint64_t>(len, kInPlaceBlock)) + 1);
  while (len > 0) {
    const ssize_t n =
        ::pread(fd, buf.data(), static_cast<size_t>(std::min<uint64_t>(len, buf.size())), static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    hash.add(buf.data(), static_cast<size_t>(n));
    at += static_cast<uint64_t>(n);
    len -= static_cast<uint64_t>(n);
  }
  return true;
}

bool hash_range(int fd, uint64_t at, uint64_t len, uint64_t& out) {
  RecordHash hash;
  if (!add_range(fd, at, len, hash)) return false;
  out = hash.done();
  return true;
}

// Copies `len` bytes of `from` from `from_at` on to `to` at `at`: 0 or the errno.
int copy_into_place(int from, uint64_t from_at, int to, uint64_t at, uint64_t len) {
  loff_t in = static_cast<loff_t>(from_at), out = static_cast<loff_t>(at);
  while (len > 0) {
    const ssize_t n = ::copy_file_range(from, &in, to, &out, static_cast<size_t>(std::min<uint64_t>(len, 1u << 30)), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) break;
    if (n < 0) return errno;
    if (n == 0) return EIO;
    len -= static_cast<uint64_t>(n);
  }
  // A file system that cannot copy inside the kernel: through a buffer.
  std::vector<char> buf(len > 0 ? static_cast<size_t>(std::min<uint64_t>(len, kInPlaceBlock)) : 0);
  while (len > 0) {
    const ssize_t n = ::pread(from, buf.data(), static_cast<size_t>(std::min<uint64_t>(len, buf.size())), in);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EIO;
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::pwrite(to, buf.data() + done, static_cast<size_t>(n - done), out);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return errno;
      done += w;
      out += w;
    }
    in += n;
    len -= static_cast<uint64_t>(n);
  }
  return 0;
}

// Reads `len` bytes of `fd` from `at` on into `out`: false when they cannot all be read.
bool read_range(int fd, uint64_t at, uint64_t len, std::string& out) {
  out.resize(static_cast<size_t>(len));
  for (uint64_t done = 0; done < len;) {
    const ssize_t n = ::pread(fd, out.data() + done, static_cast<size_t>(len - done), static_cast<off_t>(at + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<uint64_t>(n);
  }
  return true;
}

// Writes `bytes` to `fd` at `at`: 0 or the errno.
int write_at(int fd, std::string_view bytes, uint64_t at) {
  for (size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(at + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    done += static_cast<size_t>(n);
  }
  return 0;
}

// The record's last line: what it is for and the hashes that prove it whole and of its file. Of two forms:
// "1" holds the new end whole; "2", for a change that appends a long new end, holds the bytes it writes over
// (`old_size` - offset of them) as they were and as they become, and the hash of what it appends past them.
struct InPlaceTrailer {
  InPlaceChange change;
  int form = 1;
  uint64_t tail_hash = 0;   // of the record's bytes before the trailer
  uint64_t grown_hash = 0;  // form 2: of the file's bytes from `old_size` to `size` once the change is made
  uint64_t window = 0;
  uint64_t window_hash = 0;
};

// What a record of the second form's hash proves: its bytes and the numbers of its trailer that no other check
// binds (what it appends, the file's size after it, and where it starts), so that a damaged one is set aside
// rather than taking back a change that was made.
uint64_t long_append_hash(RecordHash body, const InPlaceTrailer& t) {
  for (const uint64_t v : {t.change.offset, t.change.size, t.change.old_size, t.grown_hash}) {
    char word[8];
    std::memcpy(word, &v, sizeof(word));
    body.add(word, sizeof(word));
  }
  return body.done();
}

std::string trailer_line(const InPlaceTrailer& t) {
  if (t.form == 2)
    return fmt::format("\nmorvet-in-place 2 {} {} {} {} {} {:016x} {:016x} {} {:016x}\n", t.change.file.dev,
                       t.change.file.ino, t.change.offset, t.change.size, t.change.old_size, t.tail_hash, t.grown_hash,
                       t.window, t.window_hash);
  return fmt::format("\nmorvet-in-place 1 {} {} {} {} {:016x} {} {:016x}\n", t.change.file.dev, t.change.file.ino,
                     t.change.offset, t.change.size, t.tail_hash, t.window, t.window_hash);
}

// The trailer of a record `size` bytes long: nullopt for one that is not whole.
std::optional<InPlaceTrailer> read_trailer(int fd, uint64_t size) {
  char buf[256];
  const size_t n = static_cast<size_t>(std::min<uint64_t>(size, sizeof(buf) - 1));
  if (n < 2 || ::pread(fd, buf, n, static_cast<off_t>(size - n)) != static_cast<ssize_t>(n) || buf[n - 1] != '\n')
    return std::nullopt;
  buf[n - 1] = '\0';
  const char* line = std::strrchr(buf, '\n');
  if (!line) return std::nullopt;
  ++line;
  InPlaceTrailer t;
  unsigned long long v[9];
  int used = 0;
  if (std::sscanf(line, "morvet-in-place 1 %llu %llu %llu %llu %16llx %llu %16llx%n", &v[0], &v[1], &v[2], &v[3], &v[4],
                  &v[5], &v[6], &used) == 7 &&
      line[used] == '\0') {
    t.change.offset = v[2];
    t.change.size = v[3];
    t.tail_hash = v[4];
    t.window = v[5];
    t.window_hash = v[6];
  } else if (used = 0; std::sscanf(line, "morvet-in-place 2 %llu %llu %llu %llu %llu %16llx %16llx %llu %16llx%n",
                                   &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6], &v[7], &v[8], &used) == 9 &&
                       line[used] == '\0') {
    t.form = 2;
    t.change.offset = v[2];
    t.change.size = v[3];
    t.change.old_size = v[4];
    t.tail_hash = v[5];
    t.grown_hash = v[6];
    t.window = v[7];
    t.window_hash = v[8];
  } else {
    return std::nullopt;
  }
  t.change.file.dev = v[0];
  t.change.file.ino = v[1];
  // The tail, the line feed before the trailer, the trailer and its line feed make the whole record.
  const uint64_t trailer = static_cast<uint64_t>(std::strlen(line)) + 2;
  // A change keeps the bytes before it, the window of them that names the file being all it may be, and
  // writes a new end: one from the file's start has no window, one of no new end only cuts the file, and
  // neither is ever made in place, nor one whose file would be past the largest store's cap, a chat's
  // journal (no reader takes it). One of the second form appends a long new end and writes over little.
  if (t.change.offset == 0 || t.change.offset >= t.change.size || t.change.size > kJournalFileCap ||
      t.window != std::min(t.change.offset, kInPlaceWindow))
    return std::nullopt;
  const uint64_t body = t.form == 1 ? t.change.size - t.change.offset : 2 * (t.change.old_size - t.change.offset);
  if (t.form == 2 && (t.change.old_size < t.change.offset || t.change.size < t.change.old_size + kInPlaceAppendedLong ||
                      t.change.old_size - t.change.offset > kInPlaceOverwrittenCap))
    return std::nullopt;
  if (body + trailer != size) return std::nullopt;
  return t;
}

// The largest record a change of a store can leave: its new end, within the largest store's cap, and the
// trailer.
constexpr size_t kInPlaceRecordCap = kJournalFileCap + 256;

// A refused record that could not be set aside, one version of it: a file that only looks like a record of
// ours may be the user's, so it is left as it is, and while that version stands at the record's name no look
// judges it again (a damaged record's new end would be hashed at every look), no save writes a record over
// it, and no whole write drops it.
struct HeldBackRecord {
  FileIdentity file;
  off_t size = 0;
  int64_t mtime_ns = 0;
  auto operator<=>(const HeldBackRecord&) const = default;
};

HeldBackRecord held_back_key(const struct stat& st) {
  return {identity_of(st), st.st_size,
          static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + static_cast<int64_t>(st.st_mtim.tv_nsec)};
}

// Bounded: past the bound it starts over, which costs a judged look (and a log line) more per record.
constexpr size_t kHeldBackKept = 1024;
std::mutex g_held_back_mu;
std::set<HeldBackRecord> g_held_back;

// Notes `st`'s version held back; true when it was not yet (its refusal is then logged).
bool note_held_back(const struct stat& st) {
  std::lock_guard<std::mutex> g(g_held_back_mu);
  static const bool reset_noted = [] {
    // A fresh process has held nothing back.
    note_process_reset([] {
      std::lock_guard<std::mutex> g2(g_held_back_mu);
      g_held_back.clear();
    });
    return true;
  }();
  (void)reset_noted;
  if (g_held_back.size() >= kHeldBackKept) g_held_back.clear();
  return g_held_back.insert(held_back_key(st)).second;
}

bool held_back(const struct stat& st) {
  std::lock_guard<std::mutex> g(g_held_back_mu);
  return g_held_back.count(held_back_key(st)) != 0;
}

// What a record that cannot finish its file's change becomes: "<record>.rejected-<stamp>" beside it, with
// "-2", "-3", ... after the stamp when that name is taken. Never read again and never lost (it may hold a
// chat's text, or be someone's file put at the name); the file is read as it stands. `st` is the record as
// it was judged.
void set_record_aside(int dir_fd, const std::string& name, const std::string& record_name, const struct stat& st,
                      const std::string& why) {
  const std::string stamp = utc_name_stamp();
  std::string aside = fmt::format("{}.rejected-{}", record_name, stamp);
  const bool refused = record_aside_refused_of_tests != nullptr && record_aside_refused_of_tests();
  bool moved = false;
  for (int n = 2; n <= 1000 && !moved && !refused; ++n) {
    if (::renameat2(dir_fd, record_name.c_str(), dir_fd, aside.c_str(), RENAME_NOREPLACE) == 0) {
      moved = true;
    } else if (errno == EEXIST) {
      aside = fmt::format("{}.rejected-{}-{}", record_name, stamp, n);
    } else {
      break;
    }
  }
  if (moved) {
    log::warn("morvet_gui_lib::store", "a record of a change in place of {} is {}: set aside as {}", name, why, aside);
    return;
  }
  // Where it cannot be moved (a file system without the no-replace rename, or none left of the names), it is
  // left: what only looks like a record may be the user's. Logged once for each version of it.
  if (note_held_back(st))
    log::warn("morvet_gui_lib::store", "a record of a change in place of {} is {}: left at its name, not set aside",
              name, why);
}

// The records this process finished writing in place, by device and inode: a later look finds nothing
// left to do for them.
std::mutex g_finished_mu;
std::set<FileIdentity> g_finished_records;

void note_record_finished(int fd, bool finished) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return;
  std::lock_guard<std::mutex> g(g_finished_mu);
  static const bool reset_noted = [] {
    // A fresh process knows none finished.
    note_process_reset([] {
      std::lock_guard<std::mutex> g2(g_finished_mu);
      g_finished_records.clear();
    });
    return true;
  }();
  (void)reset_noted;
  const FileIdentity key = identity_of(st);
  if (finished) g_finished_records.insert(key);
  else g_finished_records.erase(key);
}

bool finished_here(const struct stat& st) {
  std::lock_guard<std::mutex> g(g_finished_mu);
  return g_finished_records.count(identity_of(st)) != 0;
}

// Removes the record beside `name`. With `flush_file`, the file is flushed first: the record may be of an
// unflushed copy, which a power cut after the record's removal would otherwise leave cut short with nothing
// to finish it.
void drop_record(int dir_fd, const std::string& name, bool flush_file) {
  const std::string record_name = in_place_record_name(name);
  ScopedFd record(::openat(dir_fd, record_name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (record.fd < 0) return;
  // A refused one left at the name may be the user's: it stays.
  struct stat rst {};
  if (::fstat(record.fd, &rst) != 0 || held_back(rst)) return;
  if (flush_file) {
    ScopedFd file(::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (file.fd >= 0 && ::fstat(file.fd, &st) == 0 && S_ISREG(st.st_mode)) (void)::fdatasync(file.fd);
  }
  // Its inode may name a later record once it is gone.
  note_record_finished(record.fd, false);
  ::unlinkat(dir_fd, record_name.c_str(), 0);
}

// How many of a part's first bytes fall in the `over` bytes a change writes over, `made` bytes into the change.
size_t written_over_in(std::string_view part, uint64_t made, uint64_t over) {
  return made < over ? static_cast<size_t>(std::min<uint64_t>(over - made, part.size())) : 0;
}

}  // namespace

std::string_view commit_step_name(CommitStep step) {
  switch (step) {
    case CommitStep::WriteTemp: return "write temp";
    case CommitStep::SyncTemp: return "sync temp";
    case CommitStep::Rename: return "rename into place";
    case CommitStep::SyncFolder: return "sync folder";
    case CommitStep::WriteInPlace: return "write";
    case CommitStep::SyncInPlace: return "sync";
  }
  return "write temp";
}

std::string CommitFault::text() const { return fmt::format("{}: {}", commit_step_name(step), errno_text(err)); }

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
    fd = ::openat(dir_fd, tmp.c_str(), (o.readable ? O_RDWR : O_WRONLY) | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                  mode);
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

namespace morvet {

std::string in_place_record_name(const std::string& name) { return name + ".redo"; }

std::expected<bool, CommitFault> commit_in_place(int dir_fd, const std::string& name, const InPlaceChange& c,
                                                 const InPlaceProduce& produce, const AtomicReplaceOptions& o) {
  // A change from the file's start leaves no bytes before it to name the file by, and its record could not
  // be told from one made for any other file; one that writes no new end only cuts the file: such a file is
  // written whole.
  if (c.offset == 0 || c.offset > c.old_size || c.offset >= c.size || c.size > kJournalFileCap) return false;
  ScopedFd fd(::openat(dir_fd, name.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.fd < 0) return false;
  // The file opened is judged, not its name: one of another writer or one linked elsewhere (a name the user
  // gave it keeps its bytes) is not changed in place.
  struct stat st {};
  if (::fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 || identity_of(st) != c.file ||
      static_cast<uint64_t>(st.st_size) != c.old_size) {
    return false;
  }
  // The room of the new end is taken first, so that a full disk refuses the change before a byte of the file
  // has changed; a file system that cannot tell is written whole.
  if (c.size > c.old_size && ::fallocate(fd.fd, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(c.old_size),
                                         static_cast<off_t>(c.size - c.old_size)) != 0) {
    if (errno == EOPNOTSUPP || errno == ENOSYS) return false;
    return std::unexpected(CommitFault{CommitStep::WriteInPlace, errno});
  }
  InPlaceTrailer t;
  t.change = c;
  t.window = std::min(c.offset, kInPlaceWindow);
  if (!hash_range(fd.fd, c.offset - t.window, t.window, t.window_hash))
    return std::unexpected(CommitFault{CommitStep::WriteInPlace, EIO});
  // The record of an earlier unflushed change is about to be replaced: its copy goes to disk first, or a
  // power cut could keep the new record and lose the bytes before the new change, which it cannot mend.
  // Only a record this process wrote, and knows finished, is written over (the record is renamed onto its
  // name): anything else there, a refused one left at the name above all, may be the user's, and the file
  // is then written whole.
  const std::string record_name = in_place_record_name(name);
  struct stat earlier {};
  if (::fstatat(dir_fd, record_name.c_str(), &earlier, AT_SYMLINK_NOFOLLOW) == 0) {
    if (!S_ISREG(earlier.st_mode) || !finished_here(earlier)) return false;
    if (::fdatasync(fd.fd) != 0 && flush_failed(errno))
      return std::unexpected(CommitFault{CommitStep::SyncInPlace, errno});
  }
  // A change that appends a long new end keeps in its record only the bytes it writes over, as they were and
  // as they become, and the hash of what it appends after them: the new end is written once, not to the
  // record and again over the file. Its bytes are made twice for it, first to learn what the record keeps.
  const uint64_t over = c.old_size - c.offset;
  std::string kept;
  if (c.size >= c.old_size + kInPlaceAppendedLong && over <= kInPlaceOverwrittenCap) {
    t.form = 2;
    if (!read_range(fd.fd, c.offset, over, kept)) return std::unexpected(CommitFault{CommitStep::WriteInPlace, EIO});
    RecordHash grown;
    uint64_t made = 0;
    const int err = produce([&](std::span<const std::string_view> parts) {
      for (const std::string_view part : parts) {
        const size_t head = written_over_in(part, made, over);
        kept.append(part.data(), head);
        grown.add(part.data() + head, part.size() - head);
        made += part.size();
      }
      return 0;
    });
    if (err != 0) return std::unexpected(CommitFault{CommitStep::WriteInPlace, err});
    if (made != c.size - c.offset) return std::unexpected(CommitFault{CommitStep::WriteInPlace, EIO});
    t.grown_hash = grown.done();
    RecordHash whole;
    whole.add(kept.data(), kept.size());
    t.tail_hash = long_append_hash(whole, t);
  }
  // The record is committed whole, and flushed with its name, before the file is touched: whatever the file
  // system writes first, a change a kill or a power cut leaves cut short is then always finished from it, or
  // (a long append not all written) taken back (a record renamed unflushed could be lost while the change's
  // first blocks are kept, and such a cut can read as a journal no save wrote).
  ScopedFd record(-1);
  AtomicReplaceOptions how;
  how.create_mode = o.mode ? *o.mode : o.create_mode;
  how.sync = true;
  how.readable = true;
  auto committed = atomic_replace(
      dir_fd, record_name,
      [&](int tmp) -> int {
        if (t.form == 2) {
          if (const int err = write_all_fd(tmp, kept)) return err;
        } else {
          if (const int err =
                  produce([tmp](std::span<const std::string_view> parts) { return write_parts(tmp, parts); }))
            return err;
          const off_t end = ::lseek(tmp, 0, SEEK_CUR);
          if (end < 0 || static_cast<uint64_t>(end) != c.size - c.offset) return EIO;
          if (!hash_range(tmp, 0, c.size - c.offset, t.tail_hash)) return EIO;
        }
        if (const int err = write_all_fd(tmp, trailer_line(t))) return err;
        record.fd = ::fcntl(tmp, F_DUPFD_CLOEXEC, 0);
        return record.fd < 0 ? errno : 0;
      },
      how);
  if (!committed) return std::unexpected(committed.error());
  note_record_finished(record.fd, false);
  if (t.form == 2) {
    // Written as the record has them, or the change fails with the record left to judge it at the next look.
    const std::string_view becomes = std::string_view(kept).substr(static_cast<size_t>(over));
    RecordHash grown;
    uint64_t at = c.offset;
    bool same = true;
    const int err = produce([&](std::span<const std::string_view> parts) {
      for (const std::string_view part : parts) {
        const uint64_t made = at - c.offset;
        const size_t head = written_over_in(part, made, over);
        if (head > 0) same = same && part.substr(0, head) == becomes.substr(static_cast<size_t>(made), head);
        grown.add(part.data() + head, part.size() - head);
        if (const int e = write_at(fd.fd, part, at)) return e;
        at += part.size();
      }
      return 0;
    });
    if (err != 0) return std::unexpected(CommitFault{CommitStep::WriteInPlace, err});
    if (at != c.size || !same || grown.done() != t.grown_hash)
      return std::unexpected(CommitFault{CommitStep::WriteInPlace, EIO});
  } else if (const int err = copy_into_place(record.fd, 0, fd.fd, c.offset, c.size - c.offset)) {
    return std::unexpected(CommitFault{CommitStep::WriteInPlace, err});
  }
  if (c.size < c.old_size && ::ftruncate(fd.fd, static_cast<off_t>(c.size)) != 0)
    return std::unexpected(CommitFault{CommitStep::WriteInPlace, errno});
  if (!o.sync) {
    // The record stays, for a power cut that keeps it but not the change; this process knows it done.
    note_record_finished(record.fd, true);
    (void)::sync_file_range(fd.fd, static_cast<off_t>(c.offset), static_cast<off_t>(c.size - c.offset),
                            SYNC_FILE_RANGE_WRITE);
    return true;
  }
  // The record's flushed rename flushed the folder, the file's name with it.
  if (::fsync(fd.fd) != 0 && flush_failed(errno)) return std::unexpected(CommitFault{CommitStep::SyncInPlace, errno});
  drop_record(dir_fd, name, false);
  return true;
}

void drop_in_place_record(int dir_fd, const std::string& name) { drop_record(dir_fd, name, true); }

bool finish_in_place_change(int dir_fd, const std::string& name) {
  const std::string record_name = in_place_record_name(name);
  // Opened without blocking and judged on its descriptor before a byte is read: a FIFO put at the name
  // never holds the store's lock, a record larger than any change of a store is never hashed.
  WholeFile record = open_file_judged(dir_fd, record_name,
                                      WholeFileHow{.cap = kInPlaceRecordCap, .follow_link = false, .quiet = true});
  if (record.kind == WholeFile::Kind::Missing || record.kind == WholeFile::Kind::Failed) return false;
  // A link is judged as what stands at the name, not what it names.
  if (record.kind == WholeFile::Kind::Link &&
      ::fstatat(dir_fd, record_name.c_str(), &record.st, AT_SYMLINK_NOFOLLOW) != 0)
    return false;
  const struct stat& rst = record.st;
  // Refused before and left at its name: not judged again while it stands as it was.
  if (held_back(rst)) return false;
  auto reject = [&](const std::string& why) {
    set_record_aside(dir_fd, name, record_name, rst, why);
    return false;
  };
  if (!record.read()) return reject(record.why());
  if (finished_here(rst)) return false;
  const auto t = read_trailer(record.fd.fd, static_cast<uint64_t>(rst.st_size));
  if (!t) return reject("not whole");
  // The file it names, judged before the record's new end is read: a record can finish only the change it
  // was written for, of this file as it stood then (its device and inode, the bytes before the change).
  ScopedFd fd(::openat(dir_fd, name.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  uint64_t window_hash = 0;
  if (fd.fd < 0 || ::fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 ||
      identity_of(st) != t->change.file)
    return reject("of another file");
  if (static_cast<uint64_t>(st.st_size) < t->change.offset ||
      !hash_range(fd.fd, t->change.offset - t->window, t->window, window_hash) || window_hash != t->window_hash)
    return reject("of another version of the file");
  const InPlaceChange& c = t->change;
  const uint64_t body = t->form == 1 ? c.size - c.offset : 2 * (c.old_size - c.offset);
  RecordHash body_hash;
  if (!add_range(record.fd.fd, 0, body, body_hash) ||
      (t->form == 1 ? body_hash.done() : long_append_hash(body_hash, *t)) != t->tail_hash)
    return reject("damaged");
  bool made = true;
  if (t->form == 2) {
    // A long append never leaves its file shorter than it found it.
    if (static_cast<uint64_t>(st.st_size) < c.old_size) return reject("of another version of the file");
    // Made whole when all it appends is there: its bytes written over are then put as they become; else as
    // they were, and the file cut back to its old length.
    uint64_t grown = 0;
    made = static_cast<uint64_t>(st.st_size) == c.size && hash_range(fd.fd, c.old_size, c.size - c.old_size, grown) &&
           grown == t->grown_hash;
    const uint64_t over = c.old_size - c.offset;
    if (copy_into_place(record.fd.fd, made ? over : 0, fd.fd, c.offset, over) != 0) return false;
    if (!made && ::ftruncate(fd.fd, static_cast<off_t>(c.old_size)) != 0) return false;
  } else {
    if (copy_into_place(record.fd.fd, 0, fd.fd, c.offset, c.size - c.offset) != 0) return false;
    if (static_cast<uint64_t>(st.st_size) > c.size && ::ftruncate(fd.fd, static_cast<off_t>(c.size)) != 0) return false;
  }
  if (::fsync(fd.fd) != 0 && flush_failed(errno)) return false;
  ::unlinkat(dir_fd, record_name.c_str(), 0);
  if (made) log::warn("morvet_gui_lib::store", "a change in place of {} cut short was finished from its record", name);
  else log::warn("morvet_gui_lib::store", "a change in place of {} cut short was taken back from its record", name);
  return true;
}

}  // namespace morvet
