// The subreaper: adopted orphans reaped as the kernel tells of their end, own children told from them,
// every descendant ended at exit, read from /proc.
#include "core/descendants.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <poll.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>

#include "core/errno_text.hpp"
#include "core/logging.hpp"
#include "core/named_thread.hpp"
#include "core/proc_entries.hpp"
#include "core/thread_registry.hpp"
#include "core/whole_file.hpp"

namespace morvet {

namespace {

constexpr const char* kDescendantsTarget = "morvet_gui_lib::core::descendants";

// While a child of our own that has ended waits for its owner's wait, the kernel's one answer to "which
// child has ended" is that child: the adopted orphans behind it are looked for in /proc once it has
// waited this long (an owner that waits for its child as it ends has waited by then).
constexpr std::chrono::milliseconds kOwnerWaitPatience{1000};
constexpr std::chrono::milliseconds kEndPoll{20};

struct OwnChild {
  uint64_t note = 0;
  unsigned long long start_time = 0;  // 0: unknown (it had ended and was gone before it was noted)
};

struct OwnChildren {
  std::mutex mu;
  // Each noted child with the number of its note and its start time, so that a number the kernel gave
  // to another process since (an adopted orphan) is not taken for the child of ours it once named.
  std::map<pid_t, OwnChild> pids;
  uint64_t notes = 0;
};

// Kept with its start time: a kept pid that now names another process is no longer kept (the number is
// handed out again only once no process has it as its session either).
struct KeptAfterExit {
  std::mutex mu;
  std::map<pid_t, unsigned long long> pids;
};

KeptAfterExit& kept_after_exit() {
  static auto* k = new KeptAfterExit();  // never freed, as the set of own children
  return *k;
}

OwnChildren& own_children() {
  static auto* o = new OwnChildren();  // never freed: a child may be started while the process ends
  return *o;
}

// The wake of the reaper: the SIGCHLD handler and an owner's wait write a byte into it. Both ends are
// non-blocking and close-on-exec; -1 until the reaper starts.
std::atomic<int> g_reaper_wake_write{-1};

void poke_reaper() {
  const int fd = g_reaper_wake_write.load(std::memory_order_relaxed);
  if (fd < 0) return;
  const char byte = 1;
  (void)!::write(fd, &byte, 1);  // a full pipe already holds a wake
}

void on_child_signal(int) {
  const int saved = errno;
  poke_reaper();
  errno = saved;
}

// The text of a small file of /proc's own (not a process's); nothing when it cannot be read.
std::optional<std::string> stat_text_of(const std::string& path) {
  WholeFile read = read_file_whole(path, WholeFileHow{.cap = kSmallFileCap, .quiet = true});
  if (!read.read() || read.text.empty()) return std::nullopt;
  return std::move(read.text);
}

// The text of /proc/<pid>/stat (well under a page); nothing once the process is gone.
std::optional<std::string> stat_text(pid_t pid) {
  const ScopedFd proc = open_proc_folder(pid);
  if (proc.fd < 0) return std::nullopt;
  return read_proc_file(proc.fd, "stat", kSmallFileCap);
}

}  // namespace

std::map<pid_t, ProcessFacts> process_table() {
  std::map<pid_t, ProcessFacts> out;
  for (const pid_t pid : proc_pids()) {
    if (auto facts = process_facts(pid)) out.emplace(pid, *facts);
  }
  return out;
}

namespace {

// Whether the zombie `pid`, a child of ours, is one whose owner waits for it; a note whose number now
// names another process is dropped. With own_children().mu held.
bool owner_waits_for(OwnChildren& own, pid_t pid) {
  auto it = own.pids.find(pid);
  if (it == own.pids.end()) return false;
  if (it->second.start_time != 0) {
    auto facts = process_facts(pid);
    if (facts && facts->start_time != it->second.start_time) {
      own.pids.erase(it);
      return false;
    }
  }
  return true;
}

// Reaps `pid` when it is an ended child of ours that no owner waits for. With own_children().mu held,
// where every child started since is noted.
bool reap_if_orphan(OwnChildren& own, pid_t pid) {
  if (owner_waits_for(own, pid)) return false;
  return ::waitpid(pid, nullptr, WNOHANG) == pid;
}

// Reaps the ended children that are not our own (adopted orphans). The kernel names one ended child at a
// time, without reaping it: an orphan is reaped and the next one asked for. An own child that has ended
// is its owner's to wait for, and while it waits the kernel names it again: the pass stops there, and
// its owner's wait wakes the reaper. Returns the own child that stopped the pass (0 for none).
pid_t reap_named_orphans() {
  auto& own = own_children();
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0) return 0;
    std::lock_guard<std::mutex> g(own.mu);
    if (owner_waits_for(own, info.si_pid)) return info.si_pid;
    if (::waitpid(info.si_pid, nullptr, WNOHANG) != info.si_pid) return 0;
  }
}

// The orphans that an own child's zombie hides from the kernel's answer, from one look through /proc:
// only while an owner is late to wait for its child.
void reap_hidden_orphans() {
  const pid_t self = ::getpid();
  const auto processes = process_table();
  auto& own = own_children();
  std::lock_guard<std::mutex> g(own.mu);
  for (const auto& [pid, facts] : processes) {
    if (facts.parent == self && facts.zombie) (void)reap_if_orphan(own, pid);
  }
}

// The reaper: asleep until a child of ours ends (SIGCHLD) or an owner has waited for its child.
void reap_as_children_end(std::stop_token stop, int wake) {
  sigset_t chld;
  ::sigemptyset(&chld);
  ::sigaddset(&chld, SIGCHLD);
  ::pthread_sigmask(SIG_UNBLOCK, &chld, nullptr);
  std::stop_callback on_stop(stop, poke_reaper);
  pid_t late = 0;  // the own child whose zombie stopped the last pass
  bool late_looked = false;
  while (!stop.stop_requested()) {
    char drained[64];
    while (::read(wake, drained, sizeof drained) > 0) {
    }
    const pid_t stopped_at = reap_named_orphans();
    if (stopped_at != late) late_looked = false;
    late = stopped_at;
    if (late != 0 && late_looked) reap_hidden_orphans();
    pollfd p{wake, POLLIN, 0};
    const int timeout = late != 0 && !late_looked ? static_cast<int>(kOwnerWaitPatience.count()) : -1;
    const int got = ::poll(&p, 1, timeout);
    if (got == 0) {
      reap_hidden_orphans();
      late_looked = true;
    }
  }
}

}  // namespace

std::optional<ProcessFacts> process_facts(pid_t pid) {
  auto text = stat_text(pid);
  if (!text) return std::nullopt;
  // The name may hold any byte, ")" included: the fields start after the last ")".
  const size_t close = text->rfind(')');
  if (close == std::string::npos || close + 2 >= text->size()) return std::nullopt;
  std::vector<std::string_view> fields;
  std::string_view rest = std::string_view(*text).substr(close + 2);
  while (!rest.empty() && fields.size() < 20) {
    const size_t space = rest.find(' ');
    fields.push_back(rest.substr(0, space));
    rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
  }
  // state(3) ppid(4) pgrp(5) ... starttime(22), numbered from the pid as field 1.
  if (fields.size() < 20) return std::nullopt;
  ProcessFacts f;
  f.zombie = fields[0] == "Z" || fields[0] == "X";
  try {
    f.parent = static_cast<pid_t>(std::stol(std::string(fields[1])));
    f.group = static_cast<pid_t>(std::stol(std::string(fields[2])));
    f.session = static_cast<pid_t>(std::stol(std::string(fields[3])));
    f.start_time = std::stoull(std::string(fields[19]));
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return f;
}

unsigned long long ticks_since_boot() {
  timespec boot{};
  const long hz = ::sysconf(_SC_CLK_TCK);
  if (hz <= 0 || ::clock_gettime(CLOCK_BOOTTIME, &boot) != 0) return 0;
  return static_cast<unsigned long long>(boot.tv_sec) * static_cast<unsigned long long>(hz) +
         static_cast<unsigned long long>(boot.tv_nsec) * static_cast<unsigned long long>(hz) / 1000000000ull;
}

std::string this_boot_id() {
  auto id = stat_text_of("/proc/sys/kernel/random/boot_id");
  if (!id) return {};
  while (!id->empty() && (id->back() == '\n' || id->back() == ' ')) id->pop_back();
  return *id;
}

bool same_living_process(pid_t pid, unsigned long long start_time, const std::string& boot) {
  if (pid <= 0 || boot.empty() || boot != this_boot_id()) return false;
  auto f = process_facts(pid);
  return f && !f->zombie && f->start_time == start_time;
}

std::vector<pid_t> living_group_members(pid_t group) {
  std::vector<pid_t> out;
  for (const auto& [pid, facts] : process_table()) {
    if (facts.group == group && !facts.zombie) out.push_back(pid);
  }
  return out;
}

bool group_has_living_member(pid_t group, pid_t except) {
  for (const auto& [pid, facts] : process_table()) {
    if (pid != except && facts.group == group && !facts.zombie) return true;
  }
  return false;
}

void become_subreaper() {
  static std::once_flag once;
  std::call_once(once, [] {
    (void)::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
    int wake[2];
    if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
      log::error(kDescendantsTarget, "the orphan reaper has no wake: {}", errno_text(errno));
      return;
    }
    g_reaper_wake_write.store(wake[1]);
    struct sigaction sa {};
    sa.sa_handler = on_child_signal;
    ::sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART | SA_NOCLDSTOP;
    (void)::sigaction(SIGCHLD, &sa, nullptr);
    // Reaps for the life of the process, woken only as children end; the exit's stop wakes it to end.
    spawn_named_thread("orphan-reaper",
                       [read_end = wake[0]](std::stop_token stop) { reap_as_children_end(stop, read_end); });
    // An orphan that ended before the handler was in place sent its signal to no one.
    poke_reaper();
  });
}

void own_child_reaped(pid_t pid) {
  {
    auto& own = own_children();
    std::lock_guard<std::mutex> g(own.mu);
    own.pids.erase(pid);
  }
  // The kernel may have named this child to the reaper while it waited for its owner.
  poke_reaper();
}

OwnChildStart::OwnChildStart() : hold_(own_children().mu) {}

void OwnChildStart::note(pid_t pid) {
  auto& own = own_children();
  if (pid <= 0) return;
  // The hold keeps the reaper off it, and its owner waits only once the hold is let go: it is still here.
  const auto facts = process_facts(pid);
  own.pids[pid] = {++own.notes, facts ? facts->start_time : 0};
}

void keep_after_exit(pid_t pid) {
  if (pid <= 0) return;
  const auto facts = process_facts(pid);
  auto& k = kept_after_exit();
  std::lock_guard<std::mutex> g(k.mu);
  k.pids[pid] = facts ? facts->start_time : 0;
}

namespace {

// The pids kept after exit, judged against one look through /proc: one that now names another process,
// or of which neither the process nor a process of its session is left, is forgotten.
std::set<pid_t> kept_pids(const std::map<pid_t, ProcessFacts>& processes) {
  std::set<pid_t> sessions;
  for (const auto& [pid, facts] : processes) sessions.insert(facts.session);
  auto& k = kept_after_exit();
  std::lock_guard<std::mutex> g(k.mu);
  std::erase_if(k.pids, [&](const auto& entry) {
    auto it = processes.find(entry.first);
    if (it != processes.end()) return entry.second != 0 && it->second.start_time != entry.second;
    return !sessions.contains(entry.first);
  });
  std::set<pid_t> out;
  for (const auto& [pid, start] : k.pids) out.insert(pid);
  return out;
}

}  // namespace

std::vector<pid_t> living_descendants() {
  const auto processes = process_table();
  const std::set<pid_t> kept = kept_pids(processes);
  std::map<pid_t, std::vector<pid_t>> children;
  for (const auto& [pid, facts] : processes) children[facts.parent].push_back(pid);
  std::vector<pid_t> out;
  std::vector<pid_t> queue{::getpid()};
  for (size_t at = 0; at < queue.size(); ++at) {
    auto it = children.find(queue[at]);
    if (it == children.end()) continue;
    for (pid_t child : it->second) {
      if (kept.contains(child) || kept.contains(processes.at(child).session)) continue;
      queue.push_back(child);
      if (!processes.at(child).zombie) out.push_back(child);
    }
  }
  return out;
}

std::vector<pid_t> answered_descendants(const std::function<bool(pid_t)>& ours) {
  std::set<pid_t> own;
  {
    auto& o = own_children();
    std::lock_guard<std::mutex> g(o.mu);
    for (const auto& [pid, note] : o.pids) own.insert(pid);
  }
  const auto processes = process_table();
  const std::set<pid_t> kept = kept_pids(processes);
  std::map<pid_t, std::vector<pid_t>> children;
  for (const auto& [pid, facts] : processes) children[facts.parent].push_back(pid);
  std::vector<pid_t> out;
  // Each with whether an ancestor below us is answered for.
  std::vector<std::pair<pid_t, bool>> queue{{::getpid(), false}};
  for (size_t at = 0; at < queue.size(); ++at) {
    auto it = children.find(queue[at].first);
    if (it == children.end()) continue;
    const bool parent_answered = queue[at].second;
    for (pid_t child : it->second) {
      const ProcessFacts& f = processes.at(child);
      if (kept.contains(child) || kept.contains(f.session)) continue;
      const bool answered = parent_answered || own.contains(child) || (!f.zombie && ours && ours(child));
      queue.emplace_back(child, answered);
      if (answered && !f.zombie) out.push_back(child);
    }
  }
  return out;
}

void end_descendants(std::chrono::milliseconds grace, const std::function<bool(pid_t)>& ours) {
  std::vector<pid_t> left;
  end_with_grace(
      grace, kEndPoll, [&] { return !(left = answered_descendants(ours)).empty(); },
      [&](int sig) {
        for (pid_t pid : left) (void)::kill(pid, sig);
      });
}

void end_with_grace(std::chrono::milliseconds grace, std::chrono::milliseconds poll, const std::function<bool()>& left,
                    const std::function<void(int sig)>& signal) {
  bool any = left();
  for (int sig : {SIGTERM, SIGKILL}) {
    if (!any) return;
    signal(sig);
    const auto until = std::chrono::steady_clock::now() + grace;
    while ((any = left()) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(poll);
  }
}

}  // namespace morvet
