// This process as its descendants' subreaper: orphans it adopts are reaped as they end, its own
// children are told apart from them, and every descendant ends with it.
#pragma once
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace morvet {

// Makes this process the subreaper of all it starts, so that a descendant whose parent ended (a tool
// that daemonised, an agent's child after the agent was killed) stays ours to find and to end, and
// starts the thread that reaps such adopted orphans as they end: it sleeps until SIGCHLD, which it
// alone takes (the caller blocks SIGCHLD in every other thread it starts). Once per process.
void become_subreaper();

// The owner of a child noted by OwnChildStart has reaped it: its note goes, and the reaper looks again
// for ended orphans (the kernel named that child to it while it waited for its owner).
void own_child_reaped(pid_t pid);

// Held across the start of a child of our own (fork, posix_spawn) and the note of its pid, so that the
// orphan reaper never reaps a child of ours whose owner will wait for it. Its owner tells of its reap
// with own_child_reaped.
class OwnChildStart {
 public:
  OwnChildStart();
  OwnChildStart(const OwnChildStart&) = delete;
  OwnChildStart& operator=(const OwnChildStart&) = delete;
  // `pid` is the child just started (nothing for a start that failed).
  void note(pid_t pid);
  // In the forked child, which execs at once: its copy of the hold is left untouched.
  void forget_in_child() { (void)hold_.release(); }

 private:
  std::unique_lock<std::mutex> hold_;
};

// `pid` was started to outlive the application (the agent server, the shared leader, an editor or a
// browser opened for the user): it, what it runs and every process of its session (if it leads one)
// are no descendants that end_descendants ends, also once their parent is gone and they are adopted.
void keep_after_exit(pid_t pid);

// Every living descendant of this process (not zombies), parents before their children, without
// those kept after exit and theirs.
std::vector<pid_t> living_descendants();

// The living descendants the application answers for: those `ours` proves to be (what carries the
// agents' run id), the children it started itself that are still running (not those kept after exit)
// and what runs below either. What the user started through what was kept (a terminal's jobs, a
// program an opener launched) is not among them, also once it was adopted.
std::vector<pid_t> answered_descendants(const std::function<bool(pid_t)>& ours);

// Ends the descendants answered_descendants gives: SIGTERM, then SIGKILL to those still alive `grace`
// later. Returns once none is alive or `grace` twice has passed.
void end_descendants(std::chrono::milliseconds grace, const std::function<bool(pid_t)>& ours);

// The one end with a grace: `signal(SIGTERM)` while `left()` (which looks again) says something is left,
// then, what is still left `grace` later, `signal(SIGKILL)`; returns once nothing is left or `grace` has
// passed after that. `left` is asked every `poll`.
void end_with_grace(std::chrono::milliseconds grace, std::chrono::milliseconds poll, const std::function<bool()>& left,
                    const std::function<void(int sig)>& signal);

// What /proc/<pid>/stat says of a process: its group, its start time (clock ticks after boot) and
// whether it has ended (a zombie). Nothing when there is no such process.
struct ProcessFacts {
  pid_t parent = 0;
  pid_t group = 0;
  pid_t session = 0;
  unsigned long long start_time = 0;
  bool zombie = false;
};
std::optional<ProcessFacts> process_facts(pid_t pid);
// Every process of /proc with its facts, from one look.
std::map<pid_t, ProcessFacts> process_table();
// Now, in the unit of ProcessFacts::start_time (clock ticks since boot, rounded down): a process
// started after this call has a start time of at least what it returns.
unsigned long long ticks_since_boot();

// This boot's id (/proc/sys/kernel/random/boot_id): a start time counts ticks since boot, so a pid and
// its start time name one process of this boot only. Empty when it cannot be read.
std::string this_boot_id();

// Whether `pid` is, in this boot, the living process that started at `start_time` (and not a process
// that took its number since).
bool same_living_process(pid_t pid, unsigned long long start_time, const std::string& boot);

// Whether a living process (not a zombie) other than `except` is a member of the process group `group`.
bool group_has_living_member(pid_t group, pid_t except = 0);
// The living (not zombie) members of a process group, from one look through /proc.
std::vector<pid_t> living_group_members(pid_t group);

}  // namespace morvet
