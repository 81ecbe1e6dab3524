// The runner of the agents' and chat turns' children: run id, record, pidfd, bounded reading and waiting.
#include "agent_runs/run_child.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <shared_mutex>

#include "agent_runs/agent_groups.hpp"
#include "core/descendants.hpp"
#include "core/logging.hpp"
#include "core/process_resets.hpp"

namespace morvet {

namespace {

// Starts hold it shared from their check to their child's record; the exit takes it alone to close.
struct RunStarts {
  std::shared_mutex mu;
  bool closed = false;
};
RunStarts& run_starts() {
  static auto* s = [] {
    auto* made = new RunStarts();  // never freed: threads the exit lets go may still start
    note_process_reset([made] {
      std::unique_lock<std::shared_mutex> g(made->mu);
      made->closed = false;
    });
    return made;
  }();
  return *s;
}

constexpr const char* kRunChildLog = "morvet_gui_lib::agent_runs";

// The program's file name and the subcommand words after it ("zivo mcp doctor"): what names the run
// in the log without its free text (a prompt, a query).
std::string run_name(const Command& cmd) {
  std::string name = std::filesystem::path(cmd.program).filename().string();
  for (size_t i = 0; i < cmd.args.size() && i < 3; ++i) {
    const std::string& a = cmd.args[i];
    if (a.empty() || a.size() > 32 || !std::all_of(a.begin(), a.end(), [](char c) { return c >= 'a' && c <= 'z'; })) {
      break;
    }
    name += " " + a;
  }
  return name;
}

// The cap bounds what is kept; what the caller makes of the kept part is its own (a report past the cap
// is no report), so the cut is only told here.
void log_cut(const std::string& name, const char* stream, size_t cap, size_t dropped) {
  if (dropped == 0) return;
  log::warn(kRunChildLog, "{} wrote more than {} bytes on its {}: the rest was read and dropped ({} bytes)", name, cap,
            stream, dropped);
}

std::optional<unsigned long> pipe_inode(int fd) {
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) return std::nullopt;
  return static_cast<unsigned long>(st.st_ino);
}

}  // namespace

int RunChild::end_fd() const { return end_.fd < 0 ? -1 : ::fcntl(end_.fd, F_DUPFD_CLOEXEC, 0); }

std::optional<ExitStatus> RunChild::read_until_end(const std::function<void(std::string_view)>& on_stdout,
                                                   const std::function<void(std::string_view)>& on_stderr,
                                                   std::chrono::milliseconds wait_limit,
                                                   std::chrono::milliseconds drain) {
  std::vector<int> fds{child_.release_stdout(), child_.release_stderr()};
  (void)read_pipes_until_end(std::move(fds), end_.fd, drain, [&](size_t which, std::string_view bytes) {
    if (which == 0 && on_stdout) on_stdout(bytes);
    if (which == 1 && on_stderr) on_stderr(bytes);
  });
  auto st = child_.wait_for(wait_limit);
  if (!st || !st->has_value()) return std::nullopt;
  return **st;
}

void RunChild::end_pipe_holders() const { morvet::end_pipe_holders(pipes_); }

Result<RunChild> start_run_child(Command cmd) {
  std::shared_lock<std::shared_mutex> starting(run_starts().mu);
  // A child started after the exit ended this run's processes would outlive the application.
  if (run_starts().closed) return fail("the application is exiting");
  if (!cmd.new_session) cmd.new_process_group = true;
  // What the child runs inherits it: the next start finds this run's leftovers by it.
  cmd.set_env(kAgentRunVariable, agent_run_id());
  announce_this_run();
  // The pipes go on record before the child runs: a kill -9 of this run at any moment after leaves
  // them for the next start to find, in whatever a process the child started without the run's id.
  std::vector<unsigned long> pipes;
  auto child = spawn(cmd, [&](const std::vector<int>& fds) {
    for (int fd : fds) {
      if (auto ino = pipe_inode(fd)) pipes.push_back(*ino);
    }
    record_run_pipes(pipes);
  });
  if (!child) return fail(child.error());
  ScopedFd end(open_child_end_fd(child->pid()));
  record_agent_group(child->pid());
  return RunChild(std::move(*child), std::move(end), std::move(pipes));
}

void end_runs_at_exit(std::chrono::milliseconds grace) {
  {
    std::unique_lock<std::shared_mutex> g(run_starts().mu);
    run_starts().closed = true;
  }
  end_descendants(grace, answered_by_this_run);
}

Result<ProcessOutput> run_child_output(Command cmd, std::optional<std::chrono::milliseconds> limit, size_t max_bytes) {
  const std::string name = run_name(cmd);
  auto run = start_run_child(std::move(cmd));
  if (!run) return fail(run.error());
  auto out = run->child().collect(limit, {}, max_bytes);
  if (out) {
    log_cut(name, "standard output", max_bytes, out->stdout_dropped);
    log_cut(name, "standard error", max_bytes, out->stderr_dropped);
  }
  return out;
}

}  // namespace morvet
