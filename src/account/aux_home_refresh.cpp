// The official home's refresh: a look at the metadata of its inputs when the kernel says their folders
// changed (or, where it cannot, on a timer), and a preparation when they did.
#include "account/aux_home_refresh.hpp"

#include <errno.h>
#include <sys/inotify.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "account/aux_services.hpp"
#include "core/logging.hpp"
#include "core/store.hpp"
#include "net/read_watch.hpp"
#include "net/runtime.hpp"
#include "stores/secrets_file.hpp"

namespace morvet {

namespace {

constexpr const char* kRefreshLog = "morvet_gui_lib::official_aux";

// What the watch of an input's own folder reports: any change of an entry (written, replaced, moved,
// removed, created) and the folder's own end or move.
constexpr uint32_t kFolderEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_CLOSE_WRITE | IN_MODIFY |
                                   IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
// What the watch of a folder further up reports: only its names' comings and goings and its own end. It
// looks for the name of a folder on the way to an input, whose contents no write there changes; a home
// folder's files (a shell's history, a desktop's log) are written all day and must wake nothing.
constexpr uint32_t kNameEvents =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
// A burst of events (a write, then a rename over; a tool rewriting the login in a loop) is looked at once,
// when none has come for this long: the home is refreshed once per settled change, not per write.
constexpr std::chrono::milliseconds kSettle{50};
// A storm that never settles still reaches the home this long after its first event.
constexpr std::chrono::milliseconds kSettleAtMost{1000};
// The reads of queued events one wake makes at most; more wait for the next wake.
constexpr int kReadsPerWake = 16;
// How long the stop waits for a look in progress (a preparation on a slow disk) before letting it go.
constexpr std::chrono::seconds kStopBound{3};

}  // namespace

// The point a test program steps in at (account/aux_home_refresh_seam.cpp, built into the tests alone):
// weak, and called only where it is defined.
[[gnu::weak]] bool aux_refresh_watches_refused();
// Told of each preparation of the home a look makes.
[[gnu::weak]] void aux_refresh_prepared();

namespace {

// The files the home is made from.
std::vector<fs::path> input_paths() {
  std::vector<fs::path> paths = official_login_candidates();
  paths.push_back(secrets_path());
  return paths;
}

// What the inputs' metadata (and this process's own writes of them) says of their contents.
std::vector<FileStamp> input_marks() {
  std::vector<FileStamp> marks;
  for (const fs::path& p : input_paths()) marks.push_back(file_stamp(p));
  return marks;
}

// Runs never overlap: the marks are the runs' alone. `told`: an event said an input changed, which the
// marks may not show (a rewrite in place of the same size within one tick of the file system's clock).
void refresh_pass(std::vector<FileStamp>& seen, bool told) {
  std::vector<FileStamp> now = input_marks();
  if (now == seen && !told) return;
  seen = std::move(now);
  std::error_code ec;
  if (!fs::is_directory(official_aux_home_dir(), ec)) return;
  if (auto home = prepare_official_aux_home(); !home)
    log::warn(kRefreshLog, "official aux home refresh: {}", home.error());
  if (aux_refresh_prepared != nullptr) aux_refresh_prepared();
}

// A file system whose files other machines may change: their changes raise no event here.
bool is_shared_file_system(const fs::path& folder) {
  struct statfs st {};
  if (::statfs(folder.c_str(), &st) != 0) return false;
  switch (static_cast<unsigned long>(st.f_type)) {
    case 0x6969UL:      // NFS
    case 0x517BUL:      // SMB
    case 0xFF534D42UL:  // CIFS
    case 0xFE534D42UL:  // SMB2
    case 0x65735546UL:  // FUSE
    case 0x01021997UL:  // 9P
    case 0x00C36400UL:  // Ceph
    case 0x47504653UL:  // GPFS
    case 0x0BD00BD0UL:  // Lustre
      return true;
    default: return false;
  }
}

// The watches of one start: per watch, the entry names in its folder that lead to an input.
using WatchedNames = std::map<int, std::set<std::string>>;

// Watches the folder of `file`, or the nearest folder above it that exists, for the name that leads to
// it; and the folder above that for the folder's own name, so that a folder replaced or re-linked is seen.
// Only the file's own folder reports writes: the others report names. One folder may be both for two
// inputs, so a names-only watch adds to the events a folder's watch has (IN_MASK_ADD) and never takes
// the writes away; a watch kept from an earlier look may so report more than it needs, never less.
// False when a watch cannot be set (no more watches, no access) or the folder is shared with other
// machines.
bool watch_toward(int fd, const fs::path& file, WatchedNames& names) {
  if (aux_refresh_watches_refused != nullptr && aux_refresh_watches_refused()) return false;
  fs::path dir = file.parent_path();
  std::string name = file.filename().string();
  int levels = 0;
  bool own_folder = true;
  while (levels < 2) {
    if (dir.empty()) dir = ".";
    const int wd = ::inotify_add_watch(fd, dir.c_str(), own_folder ? kFolderEvents : kNameEvents | IN_MASK_ADD);
    own_folder = false;
    if (wd >= 0) {
      if (levels == 0 && is_shared_file_system(dir)) return false;
      names[wd].insert(name);
      ++levels;
    } else if (errno != ENOENT && errno != ENOTDIR) {
      return false;
    }
    if (!dir.has_relative_path()) break;  // the root
    name = dir.filename().string();
    dir = dir.parent_path();
  }
  return true;
}

// The watcher of one start: the inotify descriptor read on the runtime's event threads, and the looks it
// leads to, on the blocking pool, one at a time. Without inotify it looks on a timer, as it must for
// folders other machines write.
struct Watcher : std::enable_shared_from_this<Watcher> {
  std::mutex mu;
  std::condition_variable idle;
  runtime::ReadWatch events;  // under mu
  int fd = -1;                // the inotify descriptor `events` waits on; closed once no look runs
  WatchedNames names;         // under mu
  runtime::Timer fallback;    // under mu
  bool stopped = false;
  bool scheduled = false;       // a look is queued or runs
  bool again = false;           // an event came during the look
  bool told = false;            // an event asked for the next look (not the timer)
  bool in_look = false;         // a look runs (the stop waits for it)
  // The first event the queued look waits on, and the latest (under mu).
  std::chrono::steady_clock::time_point first_event{}, last_event{};
  std::vector<FileStamp> seen;  // the looks' alone

  // Sets the watches again from what exists now (a folder made or removed since). False: fall back.
  // Runs before the watcher is shared or inside a look, so never beside the stop's close of `fd`; the
  // looks at the disk hold no lock.
  bool rewatch() {
    if (fd < 0) return true;
    WatchedNames now;
    bool ok = true;
    for (const fs::path& p : input_paths()) {
      ok = ok && watch_toward(fd, p, now);
      // A link's target, whose own folder its writes change.
      std::error_code ec;
      if (ok && fs::is_symlink(p, ec)) {
        const fs::path target = fs::weakly_canonical(p, ec);
        if (!ec) ok = watch_toward(fd, target, now);
      }
    }
    std::lock_guard<std::mutex> g(mu);
    for (const auto& [wd, _] : names)
      if (!now.contains(wd)) ::inotify_rm_watch(fd, wd);
    names = std::move(now);
    return ok;
  }

  // Call with mu held: the periodic look in place of the events, once.
  void fall_back_locked(std::chrono::milliseconds period, std::string_view why) {
    if (fallback_started) return;
    fallback_started = true;
    log::info(kRefreshLog, "official aux home refresh looks every {} ms: {}", period.count(), why);
    std::weak_ptr<Watcher> weak = weak_from_this();
    fallback = runtime::every(period, period, [weak] {
      if (auto w = weak.lock()) w->look_now();
    });
  }

  // A look from the timer: on this pool thread, unless one runs already.
  void look_now() {
    {
      std::lock_guard<std::mutex> g(mu);
      if (stopped || scheduled) return;
      scheduled = true;
    }
    look();
  }

  void schedule_look() {
    // Call with mu held.
    told = true;
    last_event = std::chrono::steady_clock::now();
    if (scheduled) {
      again = true;
      return;
    }
    scheduled = true;
    first_event = last_event;
    settle_after_locked(kSettle);
  }

  // Call with mu held: the queued look, once the events have settled.
  void settle_after_locked(std::chrono::steady_clock::duration wait) {
    std::weak_ptr<Watcher> weak = weak_from_this();
    runtime::post_after(std::chrono::duration_cast<std::chrono::milliseconds>(wait), [weak] {
      if (auto w = weak.lock()) w->look_when_settled();
    });
  }

  // The queued look: now, when no event has come for kSettle (or the storm has lasted kSettleAtMost), else
  // once that is so.
  void look_when_settled() {
    {
      std::lock_guard<std::mutex> g(mu);
      if (stopped) {
        scheduled = false;
        return;
      }
      const auto now = std::chrono::steady_clock::now();
      const auto quiet_at = std::min(last_event + kSettle, first_event + kSettleAtMost);
      if (now < quiet_at) {
        settle_after_locked(quiet_at - now + std::chrono::milliseconds(1));
        return;
      }
    }
    look();
  }

  void look() {
    bool by_event = false;
    {
      std::lock_guard<std::mutex> g(mu);
      if (stopped) {
        scheduled = false;
        return;
      }
      in_look = true;
      again = false;
      by_event = std::exchange(told, false);
    }
    const bool watched = rewatch();
    refresh_pass(seen, by_event);
    {
      std::lock_guard<std::mutex> g(mu);
      in_look = false;
      idle.notify_all();
      if (!watched && !stopped) fall_back_locked(period, "a folder of its inputs cannot be watched");
      if (!stopped) {
        // The events that came during the look wait to settle as the first did.
        if (again) {
          first_event = std::chrono::steady_clock::now();
          settle_after_locked(kSettle);
        } else {
          scheduled = false;
        }
        return;
      }
    }
    // A stop that let this look go left the descriptor to it.
    end_events();
  }

  // Ends the wait for events and closes the descriptor, once no look runs; either closer may come second.
  void end_events() {
    runtime::ReadWatch ended;
    {
      std::lock_guard<std::mutex> g(mu);
      ended = std::move(events);
    }
    ended.stop();  // without mu: a call of the watch takes it
    std::lock_guard<std::mutex> g(mu);
    if (fd >= 0) ::close(fd);
    fd = -1;
  }

  // Reads the queued events (the watch's call, on an event thread) and schedules a look if one concerns an
  // input.
  void on_events() {
    std::lock_guard<std::mutex> g(mu);
    if (stopped || fd < 0) return;
    bool relevant = false;
    alignas(inotify_event) char buf[8192];
    for (int reads = 0; reads < kReadsPerWake; ++reads) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      for (ssize_t off = 0; off + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
        off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
        if (ev->mask & (IN_Q_OVERFLOW | IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) {
          relevant = true;
          continue;
        }
        const auto it = names.find(ev->wd);
        if (it != names.end() && ev->len > 0 && it->second.contains(std::string(ev->name))) relevant = true;
      }
    }
    if (relevant) schedule_look();
  }

  std::chrono::milliseconds period{};
  bool fallback_started = false;  // under mu
};

struct Refresh {
  std::mutex mu;
  std::shared_ptr<Watcher> watcher;
};

Refresh& refresh() {
  static Refresh* r = new Refresh();
  return *r;
}

void stop_watcher(const std::shared_ptr<Watcher>& w) {
  if (!w) return;
  runtime::Timer fallback;
  {
    std::unique_lock<std::mutex> g(w->mu);
    w->stopped = true;
    // No look sets watches on the descriptor once it is closed (nor on a number given anew): a look in
    // progress closes it itself when it ends, if it outlasts the bound.
    if (!w->idle.wait_for(g, kStopBound, [&] { return !w->in_look; })) {
      log::warn(kRefreshLog, "official aux home refresh: a look still runs after {} s; let go", kStopBound.count());
      // No timer's run starts again; the handle goes with the watcher, which the look holds.
      w->fallback.cancel();
      return;
    }
    fallback = std::move(w->fallback);
  }
  w->end_events();
  fallback.stop();
}

}  // namespace

void start_official_aux_home_refresh(std::chrono::milliseconds period) {
  stop_official_aux_home_refresh();
  auto w = std::make_shared<Watcher>();
  w->period = period;
  w->fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  // Watched first, then what the inputs are now: a change made before reaches the home with the
  // preparation of the session whose agent starts the auxiliary server, one made after raises an event.
  const bool watched = w->rewatch();
  w->seen = input_marks();
  {
    std::lock_guard<std::mutex> g(w->mu);
    if (w->fd < 0) {
      w->fall_back_locked(period, "no inotify");
    } else {
      if (!watched) w->fall_back_locked(period, "a folder of its inputs cannot be watched");
      std::weak_ptr<Watcher> weak = w;
      w->events = runtime::watch_readable(
          w->fd,
          [weak] {
            if (auto alive = weak.lock()) alive->on_events();
          },
          [weak](const std::string& why) {
            if (auto alive = weak.lock()) {
              std::lock_guard<std::mutex> g(alive->mu);
              if (!alive->stopped) alive->fall_back_locked(alive->period, why);
            }
          });
    }
  }
  Refresh& r = refresh();
  std::lock_guard<std::mutex> g(r.mu);
  r.watcher = std::move(w);
}

void stop_official_aux_home_refresh() {
  Refresh& r = refresh();
  std::shared_ptr<Watcher> stopped;
  {
    std::lock_guard<std::mutex> g(r.mu);
    stopped = std::move(r.watcher);
  }
  stop_watcher(stopped);
}

}  // namespace morvet
