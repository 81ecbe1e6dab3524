// The temporaries known as this application's (the home's mark in their names, a note of each one being
// written) and their removal once their writer died.
#include "core/dead_temporaries.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "core/descendants.hpp"
#include "core/errno_text.hpp"
#include "core/fd_write.hpp"
#include "core/folder_names.hpp"
#include "core/ids.hpp"
#include "core/json.hpp"
#include "core/logging.hpp"
#include "core/own_notes.hpp"
#include "core/paths.hpp"

namespace morvet {

// The point a test program steps in at (core/sweep_seam.cpp, built into the tests alone): weak, and
// called only where it is defined.
[[gnu::weak]] void dead_temporaries_sweep_step(SweepStep step, int dir_fd, const std::string& name);

namespace {

constexpr const char* kSweepTarget = "morvet_gui_lib::dead_temporaries";

// The home's folder of the mark and the notes.
constexpr const char* kTemporariesFolder = "temporaries";
constexpr const char* kMarkFile = "mark";
constexpr size_t kMarkDigits = 10;
constexpr size_t kRunDigits = 8;
// A note holds a folder's place and two names: more is none of ours.
constexpr size_t kNoteCap = 16384;

std::atomic<uint64_t> g_temp_counter{0};

// Random lowercase hex digits (a version-4 UUID's first twelve are all drawn).
std::string random_hex(size_t digits) {
  std::string hex = make_uuid_v4();
  hex.erase(std::remove(hex.begin(), hex.end(), '-'), hex.end());
  return hex.substr(0, std::min<size_t>(digits, 12));
}

// This run of the process: a note of an earlier run under the same pid (a container's pid 1 after a
// restart) is a dead writer's. Drawn again in a forked child, which is a run of its own.
std::string run_id() {
  static std::mutex mu;
  static pid_t drawn_by = 0;
  static std::string run;
  std::lock_guard<std::mutex> g(mu);
  if (drawn_by != ::getpid()) {
    drawn_by = ::getpid();
    run = random_hex(kRunDigits);
  }
  return run;
}

bool hex_digits(std::string_view s, size_t count) {
  return s.size() == count &&
         std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool all_digits(std::string_view s) {
  return !s.empty() && s.size() <= 19 && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool valid_mark(std::string_view m) {
  return m.size() == kMarkDigits + 1 && m[0] == 'm' && hex_digits(m.substr(1), kMarkDigits);
}

// The numbers of this run's temporaries being written now: its other ones are leftovers.
std::mutex g_in_flight_mu;
std::set<uint64_t> g_in_flight;

bool in_flight(uint64_t n) {
  std::lock_guard<std::mutex> g(g_in_flight_mu);
  return g_in_flight.contains(n);
}

// The home's temporaries folder, made when the home exists (a write before the home is made notes
// nothing, and a test's folder leaves no trace in a real home). -1 without.
int open_temporaries_folder(const fs::path& home, bool make) {
  ScopedFd dir(::open(home.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (dir.fd < 0) return -1;
  int fd = ::openat(dir.fd, kTemporariesFolder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT && make) {
    if (::mkdirat(dir.fd, kTemporariesFolder, 0700) != 0 && errno != EEXIST) return -1;
    fd = ::openat(dir.fd, kTemporariesFolder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  }
  return fd;
}

std::optional<std::string> read_mark(int folder) {
  OwnNote mark = read_own_note(folder, kMarkFile, 64);
  return mark.read() && valid_mark(mark.text) ? std::optional<std::string>(std::move(mark.text)) : std::nullopt;
}

// The home's mark, drawn and kept at its first use; nothing when it cannot be kept.
std::optional<std::string> home_mark(const fs::path& home) {
  ScopedFd folder(open_temporaries_folder(home, true));
  if (folder.fd < 0) return std::nullopt;
  if (auto m = read_mark(folder.fd)) return m;
  const std::string drawn = "m" + random_hex(kMarkDigits);
  ScopedFd fd(::openat(folder.fd, kMarkFile, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  // Another process drew it first: its mark is the home's.
  if (fd.fd < 0) return errno == EEXIST ? read_mark(folder.fd) : std::nullopt;
  if (write_all_fd(fd.fd, drawn) != 0 || ::fsync(fd.fd) != 0) {
    ::unlinkat(folder.fd, kMarkFile, 0);
    return std::nullopt;
  }
  return drawn;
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

// Whether another process `pid`, the writer of a file last written as `st` says, is dead: no process
// has its number, or the one that has it has ended or started after that write (the number was taken
// again). A process that cannot be looked at is taken as the writer.
bool other_writer_dead(pid_t pid, const struct stat& st) {
  if (pid <= 0) return true;
  if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
  const auto facts = process_facts(pid);
  if (!facts) return false;
  if (facts->zombie) return true;
  const auto started = start_seconds(*facts);
  // A second of slack for the two clocks' rounding.
  return started && *started > st.st_mtim.tv_sec + 1;
}

struct Writer {
  pid_t pid = 0;
  uint64_t n = 0;
};

// "<pid>-<n>" or "<pid>-<n>-<k>" (a later try when the first name was taken), digits throughout.
std::optional<Writer> parse_writer(std::string_view rest) {
  const size_t dash = rest.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const std::string_view pid = rest.substr(0, dash);
  std::string_view n = rest.substr(dash + 1);
  if (const size_t k = n.find('-'); k != std::string_view::npos) {
    if (!all_digits(n.substr(k + 1))) return std::nullopt;
    n = n.substr(0, k);
  }
  if (!all_digits(pid) || !all_digits(n) || pid.size() > 9) return std::nullopt;
  return Writer{static_cast<pid_t>(std::stol(std::string(pid))), std::stoull(std::string(n))};
}

// ".<name>.<tag>-<mark>-<writer>": a temporary this home's writers made.
std::optional<Writer> parse_marked(std::string_view entry, const std::string& mark) {
  const std::string sep = "-" + mark + "-";
  const size_t at = entry.rfind(sep);
  if (at == std::string_view::npos || entry.size() < 2 || entry[0] != '.') return std::nullopt;
  const size_t dot = entry.substr(0, at).rfind('.');
  if (dot == std::string_view::npos || dot < 2) return std::nullopt;
  return parse_writer(entry.substr(at + sep.size()));
}

// ".<name>.tmp-<writer>": what an older build named its temporaries.
std::optional<Writer> parse_older(std::string_view entry) {
  const size_t at = entry.rfind(".tmp-");
  if (at == std::string_view::npos || at < 2 || entry[0] != '.') return std::nullopt;
  return parse_writer(entry.substr(at + 5));
}

// A temporary's writer is dead when it is another process that is dead, or this one not writing it.
bool writer_dead(const Writer& w, const struct stat& st) {
  if (w.pid == ::getpid()) return !in_flight(w.n);
  return other_writer_dead(w.pid, st);
}

struct NoteName {
  pid_t pid = 0;
  std::string run;
  uint64_t n = 0;
};

// "<pid>-<run>-<n>".
std::optional<NoteName> parse_note_name(std::string_view entry) {
  const size_t a = entry.find('-');
  if (a == std::string_view::npos) return std::nullopt;
  const size_t b = entry.find('-', a + 1);
  if (b == std::string_view::npos) return std::nullopt;
  const std::string_view pid = entry.substr(0, a), run = entry.substr(a + 1, b - a - 1), n = entry.substr(b + 1);
  if (!all_digits(pid) || pid.size() > 9 || !hex_digits(run, kRunDigits) || !all_digits(n)) return std::nullopt;
  return NoteName{static_cast<pid_t>(std::stol(std::string(pid))), std::string(run), std::stoull(std::string(n))};
}

bool note_writer_dead(const NoteName& note, const struct stat& st) {
  if (note.pid == ::getpid()) return note.run != run_id() || !in_flight(note.n);
  return other_writer_dead(note.pid, st);
}

std::optional<FileIdentity> id_of(const Json& j, const char* key) {
  const auto it = j.find(key);
  if (it == j.end() || !it->is_array() || it->size() != 2 || !(*it)[0].is_number_unsigned() ||
      !(*it)[1].is_number_unsigned())
    return std::nullopt;
  return FileIdentity{(*it)[0].get<uint64_t>(), (*it)[1].get<uint64_t>()};
}

bool same_id(const struct stat& st, const FileIdentity& id) { return identity_of(st) == id; }

// The name a file being removed has in the folder of notes while it is judged: the note's name and this.
constexpr const char* kHeldSuffix = ".held";

void at_seam(SweepStep step, int dir_fd, const std::string& name) {
  if (dead_temporaries_sweep_step != nullptr) dead_temporaries_sweep_step(step, dir_fd, name);
}

enum class Held { Removed, PutBack, Kept };

// Ends the hold of `held` (in the folder of notes) moved from `name` in `dir_fd`: removed when it is the
// file `id`, else put back under its name. A name taken again meanwhile is never overwritten: the file
// stays in the folder of notes, and the note with it, for the next start to put back.
Held end_hold(int notes, const std::string& held, int dir_fd, const std::string& name, const FileIdentity& id) {
  struct stat st {};
  if (::fstatat(notes, held.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) && same_id(st, id) &&
      ::unlinkat(notes, held.c_str(), 0) == 0)
    return Held::Removed;
  if (::renameat2(notes, held.c_str(), dir_fd, name.c_str(), RENAME_NOREPLACE) == 0) return Held::PutBack;
  log::warn(kSweepTarget,
            "a file found at the temporary name {} was not ours and could not be put back ({}): kept as {}", name,
            errno_text(errno), held);
  return Held::Kept;
}

enum class Removal { Removed, Left, Kept };

// Removes `name` in the folder open as `dir_fd` only when it is the file `id`, in a way no rename beside
// it can race: the name is moved into the folder of notes (the home's own, where no one else renames)
// first, what was moved is judged there, and it is removed, or put back when it is another file. Across
// file systems nothing is moved and nothing removed.
Removal remove_when_same(int notes, const std::string& held, int dir_fd, const std::string& name,
                         const FileIdentity& id) {
  at_seam(SweepStep::Judged, dir_fd, name);
  if (::renameat2(dir_fd, name.c_str(), notes, held.c_str(), RENAME_NOREPLACE) != 0) {
    if (errno == EXDEV)
      log::warn(kSweepTarget, "the dead temporary {} lies on another file system than the home: left where it is",
                name);
    else if (errno != ENOENT)
      log::warn(kSweepTarget, "the dead temporary {} could not be moved aside to be removed: {}", name,
                errno_text(errno));
    return Removal::Left;
  }
  at_seam(SweepStep::Moved, dir_fd, name);
  switch (end_hold(notes, held, dir_fd, name, id)) {
    case Held::Removed: return Removal::Removed;
    case Held::PutBack: return Removal::Left;
    case Held::Kept: return Removal::Kept;
  }
  return Removal::Left;
}

struct Noted {
  ScopedFd dir{-1};
  std::string name;
  FileIdentity file_id;
  FileIdentity folder_id;
};

// What a dead writer's note names, when the folder is still the one noted and the file's identity was noted.
std::optional<Noted> read_noted(int notes, const std::string& entry, const NoteName& note) {
  const OwnNote text = read_own_note(notes, entry, kNoteCap);
  if (!text.read()) return std::nullopt;
  const Json j = Json::parse(text.text, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  const auto folder_id = id_of(j, "folder_id"), file_id = id_of(j, "file_id");
  const auto folder = j.find("folder"), name = j.find("name");
  // Killed before the file's identity was noted: nothing proves a file there is the one it made.
  if (!folder_id || !file_id || folder == j.end() || !folder->is_string() || name == j.end() || !name->is_string())
    return std::nullopt;
  const std::string temp = name->get<std::string>();
  // The writer's own temporary, or a dead writer's one its sweep was removing.
  const auto removing = j.find("removing");
  const bool of_writer = temp.contains(fmt::format("-{}-{}", note.pid, note.n));
  const bool swept = removing != j.end() && removing->is_boolean() && removing->get<bool>() &&
                     (parse_marked(temp, temporary_mark()) || parse_older(temp));
  if (temp.empty() || temp[0] != '.' || temp.find('/') != std::string::npos || !(of_writer || swept))
    return std::nullopt;
  ScopedFd dir(::open(folder->get<std::string>().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  struct stat dir_st {};
  if (dir.fd < 0 || ::fstat(dir.fd, &dir_st) != 0 || !same_id(dir_st, *folder_id)) return std::nullopt;
  return Noted{std::move(dir), temp, *file_id, *folder_id};
}

// Removes the temporary a dead writer's note names (`noted`, as read_noted read it) when the folder and
// the file are the ones noted; a hold an earlier sweep left unfinished is ended first. Whether the note is
// still needed (a file held).
Removal remove_noted_as_read(int notes, const std::string& entry, const std::optional<Noted>& noted) {
  const std::string held = entry + kHeldSuffix;
  struct stat st {};
  if (!noted) {
    // A file held aside whose note can no longer be followed (its folder moved or gone) may be a user's:
    // it stays, and its note with it, rather than being left under a name no sweep reads.
    if (::fstatat(notes, held.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return Removal::Left;
    log::warn(kSweepTarget, "{} is held aside but its note can no longer be followed: kept", held);
    return Removal::Kept;
  }
  if (::fstatat(notes, held.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    switch (end_hold(notes, held, noted->dir.fd, noted->name, noted->file_id)) {
      case Held::Removed: return Removal::Removed;
      case Held::Kept: return Removal::Kept;
      case Held::PutBack: break;
    }
  }
  if (::fstatat(noted->dir.fd, noted->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
      !same_id(st, noted->file_id))
    return Removal::Left;
  return remove_when_same(notes, held, noted->dir.fd, noted->name, noted->file_id);
}

Removal remove_noted(int notes, const std::string& entry, const NoteName& note) {
  return remove_noted_as_read(notes, entry, read_noted(notes, entry, note));
}

}  // namespace

std::string temporary_mark() {
  static const std::string for_this_process = "m" + random_hex(kMarkDigits);
  const fs::path home = app_home_dir();
  static std::mutex mu;
  static std::map<std::string, std::string> by_home;
  std::lock_guard<std::mutex> g(mu);
  if (const auto it = by_home.find(home.string()); it != by_home.end()) return it->second;
  const auto kept = home_mark(home);
  if (!kept) return for_this_process;
  by_home.emplace(home.string(), *kept);
  return *kept;
}

std::string temporary_name(const std::string& name, std::string_view tag, uint64_t n) {
  return fmt::format(".{}.{}-{}-{}-{}", name, tag, temporary_mark(), ::getpid(), n);
}

TemporaryNote::TemporaryNote(int dir_fd) : number_(g_temp_counter.fetch_add(1)), dir_fd_(dir_fd) {
  std::lock_guard<std::mutex> g(g_in_flight_mu);
  g_in_flight.insert(number_);
}

TemporaryNote::~TemporaryNote() {
  if (note_.fd >= 0) ::unlinkat(notes_dir_.fd, note_name_.c_str(), 0);
  std::lock_guard<std::mutex> g(g_in_flight_mu);
  g_in_flight.erase(number_);
}

void TemporaryNote::naming(const std::string& temp) {
  temp_ = temp;
  file_known_ = false;
  if (note_.fd < 0) {
    notes_dir_ = ScopedFd(open_temporaries_folder(app_home_dir(), true));
    if (notes_dir_.fd < 0) return;
    // The folder by the place the kernel gives for it, and its identity, which the sweep checks.
    char place[4096];
    const std::string link = fmt::format("/proc/self/fd/{}", dir_fd_);
    const ssize_t n = ::readlink(link.c_str(), place, sizeof place);
    struct stat st {};
    if (n <= 0 || static_cast<size_t>(n) >= sizeof place || place[0] != '/' || ::fstat(dir_fd_, &st) != 0) return;
    folder_.assign(place, static_cast<size_t>(n));
    folder_id_ = identity_of(st);
    note_name_ = fmt::format("{}-{}-{}", ::getpid(), run_id(), number_);
    note_ = ScopedFd(
        ::openat(notes_dir_.fd, note_name_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (note_.fd < 0) return;
  }
  write_note();
}

void TemporaryNote::made(int fd) {
  struct stat st {};
  if (note_.fd < 0 || ::fstat(fd, &st) != 0) return;
  file_id_ = identity_of(st);
  file_known_ = true;
  write_note();
}

bool TemporaryNote::remove_if_still(const struct stat& seen) {
  if (note_.fd < 0) {
    log::warn(kSweepTarget, "the dead temporary {} was left: no note of its removal could be written", temp_);
    return false;
  }
  file_id_ = identity_of(seen);
  file_known_ = true;
  removing_ = true;
  write_note();
  const Removal done = remove_when_same(notes_dir_.fd, note_name_ + kHeldSuffix, dir_fd_, temp_, file_id_);
  // A file kept aside keeps its note: the next start puts it back once its name is free.
  if (done == Removal::Kept) note_ = ScopedFd(-1);
  return done == Removal::Removed;
}

void TemporaryNote::write_note() {
  Json j = {{"folder", folder_}, {"folder_id", Json::array({folder_id_.dev, folder_id_.ino})}, {"name", temp_}};
  if (file_known_) j["file_id"] = Json::array({file_id_.dev, file_id_.ino});
  if (removing_) j["removing"] = true;
  // In place: a kill between the two steps leaves a note the sweep cannot read, which removes nothing.
  // No flush of its own: a journaling file system commits the note with the temporary's flush.
  const std::string text = j.dump();
  if (::ftruncate(note_.fd, 0) != 0 || ::lseek(note_.fd, 0, SEEK_SET) != 0) return;
  (void)write_all_fd(note_.fd, text);
}

size_t remove_noted_temporaries() {
  ScopedFd notes(open_temporaries_folder(app_home_dir(), false));
  if (notes.fd < 0) return 0;
  size_t removed = 0;
  for (const auto& entry : folder_names(notes.fd)) {
    const auto note = parse_note_name(entry);
    struct stat st {};
    if (!note || ::fstatat(notes.fd, entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    if (!note_writer_dead(*note, st)) continue;
    const Removal done = remove_noted(notes.fd, entry, *note);
    if (done == Removal::Removed) ++removed;
    // A file kept aside keeps its note: the next start puts it back once its name is free.
    if (done != Removal::Kept) ::unlinkat(notes.fd, entry.c_str(), 0);
  }
  return removed;
}

size_t remove_dead_temporaries(int dir_fd, TemporaryForms forms, const std::string& name) {
  const std::string mark = temporary_mark();
  const std::string prefix = name.empty() ? std::string() : "." + name + ".";
  size_t removed = 0;
  for (const auto& entry : folder_names(dir_fd)) {
    if (!entry.starts_with(prefix)) continue;
    auto w = parse_marked(entry, mark);
    if (!w && forms == TemporaryForms::MarkedAndOlder) w = parse_older(entry);
    if (!w) continue;
    struct stat st {};
    if (::fstatat(dir_fd, entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    if (!writer_dead(*w, st)) continue;
    // Noted first, so that a kill while the file is moved aside leaves the start what it needs to end it.
    TemporaryNote note(dir_fd);
    note.naming(entry);
    if (note.remove_if_still(st)) ++removed;
  }
  return removed;
}

size_t remove_proven_dead_temporaries(int dir_fd, const std::string& name) {
  const std::string mark = temporary_mark();
  const std::string prefix = "." + name + ".";
  // The marked names beside the file whose writers are dead, by their writers.
  std::map<std::pair<pid_t, uint64_t>, std::string> dead;
  for (const auto& entry : folder_names(dir_fd)) {
    if (!entry.starts_with(prefix)) continue;
    const auto w = parse_marked(entry, mark);
    struct stat st {};
    if (!w || ::fstatat(dir_fd, entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    if (writer_dead(*w, st)) dead.emplace(std::make_pair(w->pid, w->n), entry);
  }
  if (dead.empty()) return 0;
  ScopedFd notes(open_temporaries_folder(app_home_dir(), false));
  struct stat dir_st {};
  if (notes.fd < 0 || ::fstat(dir_fd, &dir_st) != 0) return 0;
  size_t removed = 0;
  for (const auto& entry : folder_names(notes.fd)) {
    const auto note = parse_note_name(entry);
    if (!note) continue;
    const auto it = dead.find({note->pid, note->n});
    struct stat st {};
    if (it == dead.end() || ::fstatat(notes.fd, entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
        !note_writer_dead(*note, st))
      continue;
    // The writer's own note of this very folder and name: what it made is known by the identity it
    // noted, never by what the name holds now (a file another program swapped in there).
    auto noted = read_noted(notes.fd, entry, *note);
    if (!noted || noted->name != it->second || !same_id(dir_st, noted->folder_id)) continue;
    const Removal done = remove_noted_as_read(notes.fd, entry, noted);
    if (done == Removal::Removed) {
      ++removed;
      ::unlinkat(notes.fd, entry.c_str(), 0);
    }
  }
  return removed;
}

bool first_write_here(int dir_fd, const std::string& name) {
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
  return written.insert(fmt::format("{}\n{}", std::string_view(place, static_cast<size_t>(n)), name)).second;
}

}  // namespace morvet
