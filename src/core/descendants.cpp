// The subreaper: adopted orphans reaped as they end, own children told from them, every descendant
// ended at exit, read from /proc.
#include "core/descendants.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>

#include "core/named_thread.hpp"
#include "core/proc_entries.hpp"
#include "core/thread_registry.hpp"
#include "core/whole_file.hpp"

namespace morvet {

namespace {

// How often ended orphans are looked for: often enough that few wait as zombies at once.
constexpr std::chrono::milliseconds kOrphanReapEvery{1000};
constexpr std::chrono::milliseconds kEndPoll{20};

struct OwnChildren {
  std::mutex mu;
  // Each noted child with the number of its note, so that a pass forgets only the notes it saw gone
  // (not a newer child that took a number seen gone).
  std::map<pid_t, uint64_t> pids;
  uint64_t notes = 0;
};

struct KeptAfterExit {
  std::mutex mu;
  std::set<pid_t> pids;
};

KeptAfterExit& kept_after_exit() {
  static auto* k = new KeptAfterExit();  // never freed, as the set of own children
  return *k;
}

OwnChildren& own_children() {
  static auto* o = new OwnChildren();  // never freed: a child may be started while the process ends
  return *o;
}

// The text of a small file of /proc; nothing once it is gone.
std::optional<std::string> stat_text_of(const std::string& path) {
  WholeFile read = read_file_whole(path, WholeFileHow{.cap = kSmallFileCap, .quiet = true});
  if (!read.read() || read.text.empty()) return std::nullopt;
  return std::move(read.text);
}

// The text of /proc/<pid>/stat (well under a page); nothing once the process is gone.
std::optional<std::string> stat_text(pid_t pid) { return stat_text_of("/proc/" + std::to_string(pid) + "/stat"); }

}  // namespace

std::map<pid_t, ProcessFacts> process_table() {
  std::map<pid_t, ProcessFacts> out;
  for (const pid_t pid : proc_pids()) {
    if (auto facts = process_facts(pid)) out.emplace(pid, *facts);
  }
  return out;
}

namespace {

// Reaps the ended children that are not our own (adopted orphans), and forgets own children that are
// gone altogether (their owner reaped them). /proc is read outside the hold the starts take: what it
// shows is judged under the hold, where every child started since is noted.
void reap_adopted_orphans() {
  auto& own = own_children();
  std::map<pid_t, uint64_t> noted;
  {
    std::lock_guard<std::mutex> g(own.mu);
    noted = own.pids;
  }
  const pid_t self = ::getpid();
  const auto processes = process_table();
  std::lock_guard<std::mutex> g(own.mu);
  // An adopted orphan seen ended stays so until it is reaped here: no one else waits for it.
  for (const auto& [pid, facts] : processes) {
    if (facts.parent != self || !facts.zombie || own.pids.contains(pid)) continue;
    (void)::waitpid(pid, nullptr, WNOHANG);
  }
  std::erase_if(own.pids, [&](const auto& entry) {
    auto seen = noted.find(entry.first);
    return seen != noted.end() && seen->second == entry.second && !processes.contains(entry.first);
  });
  // A kept pid is forgotten once neither it nor a process of its session is left.
  std::set<pid_t> sessions;
  for (const auto& [pid, facts] : processes) sessions.insert(facts.session);
  auto& kept = kept_after_exit();
  std::lock_guard<std::mutex> k(kept.mu);
  std::erase_if(kept.pids, [&](pid_t pid) { return !processes.contains(pid) && !sessions.contains(pid); });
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
    // Reaps for the life of the process; the exit's stop ends it between two passes.
    spawn_named_thread("orphan-reaper", [](std::stop_token stop) {
      while (!sleep_unless_stopped(stop, kOrphanReapEvery)) reap_adopted_orphans();
    });
  });
}

OwnChildStart::OwnChildStart() : hold_(own_children().mu) {}

void OwnChildStart::note(pid_t pid) {
  auto& own = own_children();
  if (pid > 0) own.pids[pid] = ++own.notes;
}

void keep_after_exit(pid_t pid) {
  auto& k = kept_after_exit();
  std::lock_guard<std::mutex> g(k.mu);
  if (pid > 0) k.pids.insert(pid);
}

std::vector<pid_t> living_descendants() {
  std::set<pid_t> kept;
  {
    auto& k = kept_after_exit();
    std::lock_guard<std::mutex> g(k.mu);
    kept = k.pids;
  }
  const auto processes = process_table();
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
  std::set<pid_t> kept, own;
  {
    auto& k = kept_after_exit();
    std::lock_guard<std::mutex> g(k.mu);
    kept = k.pids;
  }
  {
    auto& o = own_children();
    std::lock_guard<std::mutex> g(o.mu);
    for (const auto& [pid, note] : o.pids) own.insert(pid);
  }
  const auto processes = process_table();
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
