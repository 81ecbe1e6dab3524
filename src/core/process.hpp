// Child processes without a shell: a command record (argv, full environment, folder, stdio), the running
// child (pipes, wait, kill, reap) and a one-shot run that collects output under a time limit.
#pragma once
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace morvet {

// What one of the child's standard streams is connected to.
enum class Stdio { Inherit, Null, Pipe };

// A child process under construction. `env` is the child's whole environment; it starts as a copy of the
// workbench's own, so the preparation steps (HOME, PATH, proxy) only add or remove entries.
struct Command {
  std::string program;                      // a path, or a bare name looked up in env["PATH"]
  std::vector<std::string> args;            // without the program
  std::map<std::string, std::string> env;   // the full environment of the child
  std::optional<std::filesystem::path> cwd; // inherited when absent
  Stdio stdin_mode = Stdio::Null;
  Stdio stdout_mode = Stdio::Pipe;
  Stdio stderr_mode = Stdio::Pipe;
  bool new_process_group = false;           // the child leads a group of its own; kill() ends the group
  bool new_session = false;                 // the child leads a session (and so a group) of its own
  // A descriptor the caller opened (and judged), handed to the child as its descriptor 3 (kPassedFd), so
  // it reads that very file through /dev/fd/3 instead of a name opened again; -1 for none.
  int pass_fd = -1;

  Command() = default;
  explicit Command(std::string program, std::vector<std::string> args = {});

  void set_env(std::string name, std::string value) { env[std::move(name)] = std::move(value); }
  void remove_env(const std::string& name) { env.erase(name); }
  std::optional<std::string> env_value(const std::string& name) const;
};

// The number the child knows Command::pass_fd by.
inline constexpr int kPassedFd = 3;

// The workbench's environment right now, as a map.
std::map<std::string, std::string> current_environment();

// How a child ended: `code` for a normal exit, `signal` (non-zero) when a signal ended it.
struct ExitStatus {
  int code = -1;
  int signal = 0;
  bool exited() const { return signal == 0 && code >= 0; }
  bool success() const { return signal == 0 && code == 0; }
};

// Ignores SIGPIPE in the workbench once for the process, so that writing to a child that is gone gives
// EPIPE instead of ending us. spawn() calls it; children get the default disposition back.
void ignore_sigpipe();

// The program path a Command would run: itself when it holds a "/", else the first executable regular
// file for it in the PATH entries (empty entries mean the current folder). Nothing when none.
std::optional<std::filesystem::path> lookup_program(const std::string& program, std::string_view search_path);

// No cap on what collect() keeps: only for children whose whole output the caller needs.
inline constexpr size_t kUncappedOutput = static_cast<size_t>(-1);

// A running (or ended, not yet dropped) child. Move-only. Its pipe ends are close-on-exec, so other
// children never inherit them. Dropping a child that was not reaped does not kill it: a detached thread
// reaps it when it ends, so no zombie is left behind.
class Child {
 public:
  Child() = default;
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  int pid() const { return pid_; }
  bool reaped() const { return status_.has_value(); }

  // Pipe ends held by the workbench (-1 when that stream is not a pipe or was closed/released).
  int stdin_fd() const { return in_fd_; }
  int stdout_fd() const { return out_fd_; }
  int stderr_fd() const { return err_fd_; }
  // Hands a pipe end over to the caller, who then owns and closes it (for event loops).
  int release_stdin();
  int release_stdout();
  int release_stderr();

  // Writes all of `bytes` to the child's stdin (blocking). EPIPE and other failures are error texts.
  Status write_stdin(std::string_view bytes);
  void close_stdin();

  // Non-blocking: the exit status once the child has ended, nothing while it runs.
  Result<std::optional<ExitStatus>> try_wait();
  // Blocks until the child ends (interruptions retried).
  Result<ExitStatus> wait();
  // Waits at most `limit`; nothing when the child still runs then.
  Result<std::optional<ExitStatus>> wait_for(std::chrono::milliseconds limit);

  // Sends `sig` (SIGKILL by default) to the child, or to its whole group when it leads one. Does nothing
  // once the child was reaped. Failures to send are ignored.
  void kill(int sig = 9);
  // kill() and then wait() for it; the status of the ended child.
  Result<ExitStatus> kill_and_reap();

  // Reads the piped stdout/stderr (and writes `input` to a piped stdin, then closes it) until the child
  // has ended and the pipes are drained, or until `limit` passes: then the child is killed and reaped
  // and `timed_out` is set. Bytes beyond `max_bytes` per stream are read and dropped, so a child that
  // writes without end never blocks on a full pipe and its end is still seen. The child is looked at
  // every `poll`. When waiting for it fails (it was reaped elsewhere), it is not killed, since its id
  // may name another process by now: the pipes are read to their end or the limit, what they gave goes
  // to `read_before_wait_failure` when given, and the wait's error is the result.
  struct Output {
    ExitStatus status;
    std::string stdout_bytes;
    std::string stderr_bytes;
    bool timed_out = false;
    bool stdout_clipped = false;  // bytes past `max_bytes` were dropped
    bool stderr_clipped = false;
    size_t stdout_dropped = 0;  // how many
    size_t stderr_dropped = 0;
  };
  Result<Output> collect(std::optional<std::chrono::milliseconds> limit, std::string_view input = {},
                         size_t max_bytes = kUncappedOutput, Output* read_before_wait_failure = nullptr,
                         std::chrono::milliseconds poll = std::chrono::milliseconds(20));

 private:
  friend Result<Child> spawn(const Command& cmd, const std::function<void(const std::vector<int>&)>& pipes_made);
  void close_all();
  int pid_ = -1;
  bool own_group_ = false;
  int in_fd_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::optional<ExitStatus> status_;
};

// A descriptor (close-on-exec) that becomes readable once the process `pid`, a child of ours not yet
// reaped, has ended: a child's end is its wait status, never the end of its pipes, which whatever it
// started may hold open. -1 when the system gives none (then only the pipes' end tells).
int open_child_end_fd(int pid);

// Reads the pipe ends `fds` (owned from here on, closed on return) and hands each chunk read to
// `on_bytes(index in fds, bytes)`, until every one is closed, or until the process behind `end_fd`
// has ended and `drain` has passed since (what a process it started still writes then is not waited
// for), or `deadline` passes. Without an `end_fd` (-1) only the pipes' end or the deadline end it.
// Whether the reading ended because the pipes closed or the drain passed (not the deadline).
bool read_pipes_until_end(std::vector<int> fds, int end_fd, std::chrono::milliseconds drain,
                          const std::function<void(size_t, std::string_view)>& on_bytes,
                          std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

// Starts the command. A failure to start (program missing, not executable, bad folder) is the system's
// error text, e.g. "No such file or directory". `pipes_made`, when given, is handed the workbench's
// ends of the child's pipes once they exist and before the child does, so that a caller can put them
// on record before anything the child starts can hold them.
Result<Child> spawn(const Command& cmd, const std::function<void(const std::vector<int>&)>& pipes_made = {});

using ProcessOutput = Child::Output;

// spawn() and collect(): the one-shot run of a command with an optional time limit and a cap on each
// stream. A non-empty `input` gives the child a stdin pipe whatever `stdin_mode` says.
Result<ProcessOutput> run_process(const Command& cmd, std::optional<std::chrono::milliseconds> limit = std::nullopt,
                                  std::string_view input = {}, size_t max_bytes = kUncappedOutput);

// Sets HOME on the command when the workbench runs without one (unset or empty) and a home folder other
// than "." can be told.
void ensure_child_home_env(Command& cmd);

}  // namespace morvet
