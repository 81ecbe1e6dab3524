// The one careful edit of a file other programs write too: the read at rest, the step after each round,
// the rename held to the file read.
#include "core/careful_edit.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "core/file_identity.hpp"
#include "core/file_io.hpp"
#include "core/file_rest.hpp"
#include "core/logging.hpp"
#include "core/scoped_fd.hpp"
#include "core/text_util.hpp"
#include "core/whole_file.hpp"

namespace morvet {

namespace fs = std::filesystem;

namespace {

// What a file was when it was read: which file, how long, when last changed. A missing file is a sighting too.
struct FileSighting {
  bool exists = false;
  FileIdentity id;
  off_t size = 0;
  struct timespec ctime {};
  struct timespec mtime {};
  bool operator==(const FileSighting& o) const {
    return exists == o.exists && id == o.id && size == o.size && ctime.tv_sec == o.ctime.tv_sec &&
           ctime.tv_nsec == o.ctime.tv_nsec && mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec;
  }
};

FileSighting sighting_of(const struct stat& st) { return {true, identity_of(st), st.st_size, st.st_ctim, st.st_mtim}; }

// The file at `path` now (a link followed); a missing one is a sighting, any other failure its errno.
std::expected<FileSighting, int> sight(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return sighting_of(st);
  if (errno == ENOENT || errno == ENOTDIR) return FileSighting{};
  return std::unexpected(errno);
}

// Per path: the lock of this process's edits; the file as this process's last edit left it (at rest
// for the next edit however new); and when an edit last gave up waiting for the file to come to rest.
struct EditedPath {
  std::mutex mu;
  std::optional<FileSighting> ours;
  std::optional<std::chrono::steady_clock::time_point> restless_at;
};

std::mutex g_edited_paths_mu;
std::map<std::string, std::shared_ptr<EditedPath>> g_edited_paths;

std::shared_ptr<EditedPath> edited_path(const fs::path& path) {
  std::lock_guard<std::mutex> g(g_edited_paths_mu);
  auto& slot = g_edited_paths[path.lexically_normal().string()];
  if (!slot) slot = std::make_shared<EditedPath>();
  return slot;
}

struct EditRead {
  std::string text;
  FileSighting seen;
  // Its bits, owner and group, which a file reached through a link keeps.
  mode_t mode = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  // Fewer or more bytes than the file held at its opening, or the file changed while it was read:
  // another writer was at it.
  bool torn = false;
  // The descriptor it was read through (read-only), on which the look for other writers takes its lease.
  ScopedFd fd{-1};
};

Result<EditRead> read_for_edit(const fs::path& path) {
  EditRead out;
  // Through the whole-file door: a FIFO, a device or a folder at the name is refused, not read without end.
  WholeFile read = read_file_whole(path, WholeFileHow{.cap = kConfigFileCap, .keep_fd = true});
  // A missing file (or folder) starts from nothing; any other failure leaves the file alone.
  if (read.kind == WholeFile::Kind::Missing) return out;
  if (!read.read()) return fail(fmt::format("{}: {}", path.string(), read.why()));
  const struct stat before = read.st;
  struct stat after {};
  const bool restat = ::fstat(read.fd.fd, &after) == 0;
  out.fd = std::move(read.fd);
  out.text = std::move(read.text);
  out.seen = sighting_of(before);
  out.mode = before.st_mode & 07777;
  out.uid = before.st_uid;
  out.gid = before.st_gid;
  out.torn = !restat || static_cast<off_t>(out.text.size()) != before.st_size || !(sighting_of(after) == out.seen);
  return out;
}

// The pause before reading again a file that changed between two reads, or while it was read.
constexpr std::chrono::milliseconds kChangePause{20};
// The pause before looking again whether another process still holds the file open for writing.
constexpr std::chrono::milliseconds kWriterPause{100};
constexpr std::string_view kWrittenBeforeRename = "written by another writer before the rename";

// Another process that holds the file just read open for writing, or mapped writable, asked once.
std::optional<WriterFound> writer_holding(const EditRead& read) {
  if (!read.seen.exists || read.fd.fd < 0) return std::nullopt;
  return WriterWatch(read.fd.fd).writer();
}

// How long until the file just read is at rest: zero when it is (unchanged since this process wrote it
// counts too), else the time until its modification and change times are the rest window old.
std::chrono::nanoseconds unsettled_for(const EditRead& read, const FileSighting* previous, const EditedPath& state,
                                       std::chrono::milliseconds rest) {
  if (read.torn || (previous && !(*previous == read.seen))) return kChangePause;
  if (!read.seen.exists || (state.ours && *state.ours == read.seen)) return {};
  return time_until_rest(read.seen.mtime, read.seen.ctime, rest);
}

// The edit declines to go on: logged, and the caller told, with the file left as it is.
Status held_back(const fs::path& path, const CarefulEdit& e, std::string_view why) {
  log::warn(e.log_target, "config edit of {} held back: {}; the file is left as it is", path.string(), why);
  return fail(fmt::format("{}{} left as it is: {}", e.write_error_prefix, path.filename().string(), why));
}

// The file a rename writes: the link's target, for a link (a config kept with the user's dotfiles stays
// a link: the file it leads to is the user's); the path itself else.
std::optional<fs::path> link_target(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_symlink(path, ec)) return std::nullopt;
  fs::path real = fs::canonical(path, ec);
  if (ec) return std::nullopt;
  return real;
}

}  // namespace

EditStep step_after(const EditRound& r) {
  const bool past = r.bound_spent || r.elapsed >= r.bound;
  const auto left = r.bound - r.elapsed;
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(r.elapsed).count();
  const auto again = [](std::chrono::nanoseconds pause) { return EditStep{EditStep::Kind::Again, pause, {}}; };
  const auto held = [](std::string why) { return EditStep{EditStep::Kind::HeldBack, {}, std::move(why)}; };
  const auto writer_held = [&](const WriterFound& writer) {
    return held(
        fmt::format("{} holds it open for writing; given up after {} ms, and a later edit sets its keys "
                    "once no writer holds it",
                    writer.text(), waited));
  };
  // At the rename: a writer that opened the file since the read, or holds it, is read again at once; so
  // is the save of another writer, within the bound whatever an edit a moment ago spent.
  if (r.writer_since) return past ? writer_held(*r.writer_since) : again({});
  if (r.changed_before_rename) {
    if (r.elapsed < r.bound) return again({});
    return held(fmt::format("it kept changing ({}); given up", kWrittenBeforeRename));
  }
  // Never renamed over a file another program changed a moment ago: it may be halfway through it.
  if (r.unsettled.count() > 0) {
    if (past) return held(fmt::format("it kept changing ({}); given up after {} ms", r.change, waited));
    return again(std::min<std::chrono::nanoseconds>(r.unsettled, left));
  }
  // At rest by its times, and still another program's: waited for within the bound.
  if (r.writer) return past ? writer_held(*r.writer) : again(std::min<std::chrono::nanoseconds>(kWriterPause, left));
  return EditStep{EditStep::Kind::Edit, {}, {}};
}

Status edit_file_carefully(const fs::path& path, const CarefulEdit& e) {
  const auto state = edited_path(path);
  std::lock_guard<std::mutex> g(state->mu);
  const FileRestTiming timing = file_rest_timing();
  const auto started = std::chrono::steady_clock::now();
  EditRound round;
  round.bound = timing.bound;
  // An edit a moment ago waited its whole bound for this file: while it is still not at rest it is not
  // waited for again, so that the edits of one connect together wait one bound.
  round.bound_spent = state->restless_at && started - *state->restless_at < timing.bound;
  // The step after this round, at this moment: a held-back edit notes when it gave up; nothing to go on.
  const auto step = [&]() -> std::optional<Status> {
    const auto now = std::chrono::steady_clock::now();
    round.elapsed = now - started;
    const EditStep next = step_after(round);
    if (next.kind == EditStep::Kind::HeldBack) {
      state->restless_at = now;
      return held_back(path, e, next.why);
    }
    if (next.kind == EditStep::Kind::Again && next.pause.count() > 0) std::this_thread::sleep_for(next.pause);
    return next.kind == EditStep::Kind::Again ? std::optional<Status>(Status{}) : std::nullopt;
  };
  // The file was seen changing during this edit: what it holds at rest may be a writer's pause.
  bool seen_changing = false;
  // The file as the round before saw it, once a round has read it (none before the first read, and
  // none again after a round that starts over). Kept as a value beside a flag, not an optional: GCC 12
  // cannot follow an optional's engaged flag through the comparison and warns of an unread member.
  FileSighting previous;
  bool have_previous = false;
  // Another process was found holding the file open for writing during this edit.
  bool writer_found = false;
  for (;;) {
    auto read = read_for_edit(path);
    if (!read) return fail(fmt::format("{}{}", e.read_error_prefix, read.error()));
    round.unsettled = unsettled_for(*read, have_previous ? &previous : nullptr, *state, timing.rest);
    // A writer that truncated the file and pauses before filling it, or fills it through a mapping,
    // holds it open: its next bytes go to the file it opened, which a rename would lose. Looked for once
    // one was found before the rename, or an edit a moment ago gave up (an edit that writes nothing
    // takes no look).
    round.writer =
        round.unsettled.count() == 0 && (writer_found || round.bound_spent) ? writer_holding(*read) : std::nullopt;
    round.writer_since.reset();
    round.changed_before_rename = false;
    previous = read->seen;
    have_previous = true;
    seen_changing = seen_changing || round.unsettled.count() > 0;
    if (auto ended = step()) {
      if (!*ended) return *ended;
      continue;
    }
    // At rest: what changes from here on is waited for within this edit's own bound.
    round.bound_spent = false;
    const std::string& text = read->text;
    const bool utf8 = is_valid_utf8(text);
    const bool of_kind = !e.is_document || e.is_document(text, utf8);
    const bool blank = trim_unicode(text).empty();
    const bool sound = utf8 && !blank && of_kind;
    // The look before the rename holds a link's target to the file read.
    const auto real = link_target(path);
    const bool linked = real.has_value();
    const fs::path target = real.value_or(path);
    // Empty or of no kind once it came to rest after a change this edit saw: a writer that truncated the
    // file may fill it after a pause longer than the window. Nothing is written; an edit after the
    // writer's end (or of the file at rest) sets the keys.
    if (read->seen.exists && !sound && seen_changing) {
      const std::string state_word = blank ? "empty" : utf8 ? fmt::format("no {}", e.kind) : "not UTF-8";
      return held_back(path, e,
                       fmt::format("it was {} when it came to rest after a change, so another program may "
                                   "still be writing it; a later edit sets its keys",
                                   state_word));
    }
    // The app's own document is written whole whatever its bytes: a broken byte must not keep a mode the
    // user never chose. The user's file is theirs to mend.
    if (!utf8 && !(e.owner == FileOwner::App && !linked)) {
      return fail(fmt::format("{}{} is not valid UTF-8; left untouched", e.read_error_prefix, path.string()));
    }
    // A script or other file of the user's that a link makes the config is no document to add keys to.
    if (linked && !e.kind.empty() && !blank && !of_kind) {
      return held_back(path, e,
                       fmt::format("it leads to {}, the user's own file, which is no {}", target.string(), e.kind));
    }
    auto result = e.edit(text, linked);
    if (!result) {
      return held_back(path, e,
                       linked ? fmt::format("it leads to {}, the user's own file: {}", target.string(), result.error())
                              : result.error());
    }
    if (!*result) return {};
    if (path.has_parent_path()) {
      std::error_code ec;
      fs::create_directories(path.parent_path(), ec);
      if (ec) return fail(fmt::format("{}{}", e.write_error_prefix, ec.message()));
    }
    // The agent may read the file at any moment, and a kill may come mid-write: readers see the old
    // text or the new, never an empty file. It holds provider keys: the owner's alone; a file the user
    // keeps elsewhere and links here keeps the bits and owner the user gave it, as an editor's save
    // does (a script stays executable). Another writer (the user's editor, the agent CLI) may have
    // saved the file since it was read: then its bytes stay and the edit starts again from them once
    // they are at rest.
    bool changed = false;
    ReplaceFileOptions how;
    how.mode = mode_t{0600};
    if (linked && read->seen.exists) {
      how.mode = read->mode;
      how.owner = std::make_pair(read->uid, read->gid);
    }
    // Watched for other writers from here to the rename: the kernel's read lease on the descriptor it
    // was read through, which a writer opening the file meanwhile breaks (and /proc where the file
    // system or the file's owner refuses leases). A file this process made afresh has none yet.
    std::optional<WriterWatch> watch;
    if (read->seen.exists && read->fd.fd >= 0) watch.emplace(read->fd.fd);
    how.before_rename = [&] {
      // A writer that holds it open, or opened it since: its bytes are still to come. Asked first, so
      // that the look at the file itself comes last before the rename.
      if (watch && (round.writer_since = watch->writer_since())) return EAGAIN;
      auto now = sight(target);
      if (!now) return now.error();
      if (*now == read->seen) return 0;
      changed = true;
      return EAGAIN;
    };
    if (auto st = replace_file_atomically(target, **result, how); !st) {
      if (!round.writer_since && !changed) return fail(fmt::format("{}{}", e.write_error_prefix, st.error()));
      writer_found = writer_found || round.writer_since.has_value();
      seen_changing = true;
      if (changed) {
        round.change = kWrittenBeforeRename;
        round.changed_before_rename = true;
        have_previous = false;
      }
      if (auto ended = step(); ended && !*ended) return *ended;
      continue;
    }
    // These bytes are this process's own: the next edit goes on from them at once.
    if (auto now = sight(target)) state->ours = *now;
    state->restless_at.reset();
    if (e.written) e.written();
    return {};
  }
}

}  // namespace morvet
