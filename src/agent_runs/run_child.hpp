// The one way to run a child of the application for an agent or a chat turn: the run's id in its
// environment, its run and group on record before the next start could miss them, its end from its
// wait status, its pipes read until then plus a short bounded drain.
#pragma once
#include <chrono>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "core/process.hpp"
#include "core/result.hpp"
#include "core/scoped_fd.hpp"

namespace morvet {

// How long the pipes of an ended child are still read: what it wrote before its end is in them, and
// what a process it started keeps writing is not waited for.
inline constexpr std::chrono::milliseconds kRunChildDrain{300};

class RunChild {
 public:
  RunChild(Child child, ScopedFd end, std::vector<unsigned long> pipes)
      : child_(std::move(child)), end_(std::move(end)), pipes_(std::move(pipes)) {}
  RunChild(RunChild&&) noexcept = default;
  RunChild& operator=(RunChild&&) noexcept = default;

  Child& child() { return child_; }
  int pid() const { return child_.pid(); }
  // A new descriptor (close-on-exec, the caller's) that becomes readable once the child has ended; -1
  // when the system gives none.
  int end_fd() const;
  // The child's pipes (their inode numbers): what holds one is the child's.
  const std::vector<unsigned long>& pipes() const { return pipes_; }

  // Reads the child's piped stdout and stderr (handing each chunk on) until the child has ended and
  // `drain` has passed, or both pipes closed; then its exit status, waited for at most `wait_limit`
  // (nothing when it still runs then, or the wait failed).
  std::optional<ExitStatus> read_until_end(const std::function<void(std::string_view)>& on_stdout,
                                           const std::function<void(std::string_view)>& on_stderr,
                                           std::chrono::milliseconds wait_limit,
                                           std::chrono::milliseconds drain = kRunChildDrain);

  // Ends what still holds the child's pipes (a tool it started in a session of its own, a daemon),
  // the child too when it still runs.
  void end_pipe_holders() const;

 private:
  Child child_;
  ScopedFd end_;
  std::vector<unsigned long> pipes_;
};

// Starts `cmd` (in a process group of its own unless it asks for a session) carrying this run's id,
// with the run announced in the record first and its group and pipes recorded once it started.
Result<RunChild> start_run_child(Command cmd);

// At the application's exit, once the agents were told to end: no run starts from here on (a start
// already past its check has its child on record first), then every process this run answers for
// among the descendants (what carries the run's id or holds a pipe of one of its children) gets
// SIGTERM, and SIGKILL `grace` later. What the user started (terminal jobs, opened programs) is left.
void end_runs_at_exit(std::chrono::milliseconds grace);

// start_run_child() and the child's collect(): a headless side job's one-shot run under a time limit,
// each stream capped. A stream past the cap is logged as cut; its kept part and the count dropped are
// the caller's to read (a cut output is never a failure of the run).
Result<ProcessOutput> run_child_output(Command cmd, std::optional<std::chrono::milliseconds> limit,
                                       size_t max_bytes = kUncappedOutput);

}  // namespace morvet
