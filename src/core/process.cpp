// Child processes without a shell: started through core/child_start with close-on-exec pipes, waiting,
// killing and reaping.
#include "core/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

#include "core/child_start.hpp"
#include "core/descendants.hpp"
#include "core/file_io.hpp"
#include "core/named_thread.hpp"
#include "core/paths.hpp"
#include "core/scoped_fd.hpp"

// Starts children and follows them to their end. spawn finds the program, makes the pipes, hands a
// plan to start_child and returns a Child that holds the pid and our pipe ends. collect then feeds
// stdin, drains the output and asks try_wait in turns until the child ends or the limit passes;
// run_process joins the two. The status is stored when waitpid reaps the child, and later waits
// and kills look at it first, because the pid may belong to another process by then.
// read_pipes_until_end is a separate loop for callers that hold the pipe ends themselves.
extern char** environ;

namespace morvet {

namespace {

// Setting -1 makes a second close do nothing; the old number may already stand for another file.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// A normal exit leaves signal at 0 and a death by signal leaves code at -1: exit 3 gives code 3
// and signal 0, SIGKILL gives code -1 and signal 9.
ExitStatus decode_status(int status) {
  ExitStatus s;
  if (WIFEXITED(status)) {
    s.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    s.signal = WTERMSIG(status);
  }
  return s;
}

// The regular-file test is needed because folders usually carry the execute permission too, and
// access alone would accept them.
bool is_executable_regular(const std::string& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return ::access(p.c_str(), X_OK) == 0;
}

// Reads what is available without blocking, keeping at most `max_bytes` and dropping the rest (then
// `clipped` is set); closes the fd at end of file or on an error.
void drain(int& fd, std::string& into, size_t max_bytes, bool& clipped, size_t& dropped) {
  if (fd < 0) return;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      // With a cap of 100 and 90 bytes held, room is 10: a read of 30 keeps 10 and adds 20 to
      // dropped.
      size_t room = into.size() < max_bytes ? max_bytes - into.size() : 0;
      into.append(buf, std::min(room, static_cast<size_t>(n)));
      if (room < static_cast<size_t>(n)) {
        clipped = true;
        dropped += static_cast<size_t>(n) - room;
      }
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // Needs a non-blocking descriptor: this is the way out while a writer still holds the pipe
    // open. On a blocking one the read would wait instead.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    close_fd(fd);
    return;
  }
}

// Reads both pipes until they close or `deadline` passes, waiting for data in between; without a
// deadline only what they hold now (a grandchild may keep them open for ever).
template <class Out>
void drain_until_closed(int& out_fd, int& err_fd, Out& out, size_t max_bytes,
                        std::optional<std::chrono::steady_clock::time_point> deadline) {
  while (out_fd >= 0 || err_fd >= 0) {
    drain(out_fd, out.stdout_bytes, max_bytes, out.stdout_clipped, out.stdout_dropped);
    drain(err_fd, out.stderr_bytes, max_bytes, out.stderr_clipped, out.stderr_dropped);
    if (!deadline) return;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    const int wait_ms = static_cast<int>(std::min<long long>(100, left.count()));
    pollfd fds[2];
    nfds_t n = 0;
    if (out_fd >= 0) fds[n++] = {out_fd, POLLIN, 0};
    if (err_fd >= 0) fds[n++] = {err_fd, POLLIN, 0};
    if (n > 0) ::poll(fds, n, wait_ms);
  }
}

void set_nonblocking(int fd) {
  if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

void set_blocking(int fd) {
  if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
}

}  // namespace

Command::Command(std::string program_, std::vector<std::string> args_)
    : program(std::move(program_)), args(std::move(args_)), env(current_environment()) {}

std::optional<std::string> Command::env_value(const std::string& name) const {
  auto it = env.find(name);
  if (it == env.end()) return std::nullopt;
  return it->second;
}

std::map<std::string, std::string> current_environment() {
  std::map<std::string, std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    size_t eq = entry.find('=');
    // An entry needs a name before its "=". Only the first "=" splits, so "A=b=c" gives A the
    // value "b=c".
    if (eq == std::string_view::npos || eq == 0) continue;
    // emplace keeps the first entry when a name occurs twice.
    out.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  return out;
}

void ignore_sigpipe() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

std::optional<std::filesystem::path> lookup_program(const std::string& program, std::string_view search_path) {
  if (program.empty()) return std::nullopt;
  // A name with a "/" is returned unchecked; whether it exists and may run shows only when it is
  // started.
  if (program.find('/') != std::string::npos) return std::filesystem::path(program);
  size_t start = 0;
  // The "<=" lets the empty entry after a trailing ":" count. For "/bin:" the first turn tries
  // /bin, start becomes 5, which equals the size, and the second turn tries the current folder. An
  // empty search path is likewise one empty entry.
  while (start <= search_path.size()) {
    size_t end = search_path.find(':', start);
    if (end == std::string_view::npos) end = search_path.size();
    std::string dir(search_path.substr(start, end - start));
    std::string candidate = dir.empty() ? program : dir + "/" + program;
    if (is_executable_regular(candidate)) return std::filesystem::path(candidate);
    start = end + 1;
  }
  return std::nullopt;
}

// All pipe ends belong to this function until the start is settled: on success the Child takes
// ours, on a failure they are all closed. A bare program name is looked up in the command's own
// PATH, which may differ from the workbench's.
Result<Child> spawn(const Command& cmd, const std::function<void(const std::vector<int>&)>& pipes_made) {
  ignore_sigpipe();
  std::string path;
  if (cmd.program.find('/') != std::string::npos) {
    path = cmd.program;
  } else {
    auto found = lookup_program(cmd.program, cmd.env_value("PATH").value_or(""));
    if (!found) return fail(errno_text(ENOENT));
    path = found->string();
  }

  Child child;
  int in_pipe[2] = {-1, -1}, out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
  auto close_pipes = [&] {
    for (int* p : {in_pipe, out_pipe, err_pipe}) {
      close_fd(p[0]);
      close_fd(p[1]);
    }
  };
  // A mode other than Pipe succeeds with both ends left at -1, which close_fd later passes over.
  auto make_pipe = [&](Stdio mode, int* p) -> bool { return mode != Stdio::Pipe || ::pipe2(p, O_CLOEXEC) == 0; };
  if (!make_pipe(cmd.stdin_mode, in_pipe) || !make_pipe(cmd.stdout_mode, out_pipe) ||
      !make_pipe(cmd.stderr_mode, err_pipe)) {
    // Saved before the closing, since close may overwrite errno.
    int err = errno;
    close_pipes();
    return fail(errno_text(err));
  }
  if (pipes_made) {
    std::vector<int> ours;
    for (int fd : {in_pipe[1], out_pipe[0], err_pipe[0]}) {
      if (fd >= 0) ours.push_back(fd);
    }
    pipes_made(ours);
  }

  ChildStart plan;
  plan.path = path;
  // Inherit adds no entry, so that stream stays the workbench's own. In a pipe, index 0 is the
  // reading end and index 1 the writing end, so the child gets index 0 for stdin and index 1 for
  // the other two.
  auto wire = [&](Stdio mode, int* p, int target, bool child_reads) {
    if (mode == Stdio::Pipe) {
      plan.fds.push_back({ChildFd::Kind::Dup, child_reads ? p[0] : p[1], target, 0});
    } else if (mode == Stdio::Null) {
      plan.fds.push_back({ChildFd::Kind::OpenNull, -1, target, child_reads ? O_RDONLY : O_WRONLY});
    }
  };
  wire(cmd.stdin_mode, in_pipe, 0, true);
  wire(cmd.stdout_mode, out_pipe, 1, false);
  wire(cmd.stderr_mode, err_pipe, 2, false);
  // A passed descriptor that already has the child's number is copied first, so that the streams' set-up
  // can never have taken its number.
  ScopedFd passed(cmd.pass_fd == kPassedFd ? ::fcntl(cmd.pass_fd, F_DUPFD_CLOEXEC, kPassedFd + 1) : -1);
  if (cmd.pass_fd >= 0)
    plan.fds.push_back({ChildFd::Kind::Dup, passed.fd >= 0 ? passed.fd : cmd.pass_fd, kPassedFd, 0});
  // The child gets its three streams (and the passed descriptor) and nothing else: a descriptor some
  // library opened without close-on-exec, or one another thread opened in the moment before its flag
  // was set, stays here.
  plan.close_from = cmd.pass_fd >= 0 ? kPassedFd + 1 : 3;
  if (cmd.cwd) plan.cwd = cmd.cwd->string();
  ::sigaddset(&plan.default_signals, SIGPIPE);
  plan.new_process_group = cmd.new_process_group;
  // A failed setsid in the child fails the start itself.
  plan.new_session = cmd.new_session;
  // The child sees the program as the caller wrote it, while plan.path holds the file that was
  // found.
  plan.argv.push_back(cmd.program);
  plan.argv.insert(plan.argv.end(), cmd.args.begin(), cmd.args.end());
  plan.env.reserve(cmd.env.size());
  for (const auto& [k, v] : cmd.env) plan.env.push_back(k + "=" + v);

  pid_t pid = -1;
  int rc = 0;
  {
    OwnChildStart own;
    auto started = start_child(plan);
    if (started) {
      pid = *started;
      // Each place that reaps the child calls own_child_reaped with this pid; a new way of reaping
      // has to do so too.
      own.note(pid);
    } else {
      rc = started.error();
    }
  }
  // The child has its own copies by now. If our copies of the writing ends stayed open, reading
  // its output would never reach end of file.
  close_fd(in_pipe[0]);
  close_fd(out_pipe[1]);
  close_fd(err_pipe[1]);
  if (rc != 0) {
    close_pipes();
    return fail(errno_text(rc));
  }
  child.pid_ = pid;
  // A session leader leads a group as well, so kill may address the group in both cases.
  child.own_group_ = cmd.new_process_group || cmd.new_session;
  child.in_fd_ = in_pipe[1];
  child.out_fd_ = out_pipe[0];
  child.err_fd_ = err_pipe[0];
  return child;
}

// The source is left without pid and descriptors, so its destructor neither closes the moved pipes
// nor starts a reaper for the moved child.
Child::Child(Child&& o) noexcept
    : pid_(o.pid_), own_group_(o.own_group_), in_fd_(o.in_fd_), out_fd_(o.out_fd_), err_fd_(o.err_fd_),
      status_(o.status_) {
  o.pid_ = -1;
  o.in_fd_ = o.out_fd_ = o.err_fd_ = -1;
  o.status_.reset();
}

// The old child is let go as in the destructor, with its pipes closed and a reaper started if it
// was not reaped, and the new one is built in place. Without the self check, the descriptors would
// be closed before being moved.
Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    this->~Child();
    new (this) Child(std::move(o));
  }
  return *this;
}

Child::~Child() {
  close_all();
  if (pid_ > 0 && !status_) {
    // Nobody waits for it any more: reap it in the background when it ends.
    pid_t pid = pid_;
    // The thread gets the pid by value, because the Child is gone before the wait ends.
    spawn_named_thread("child-reaper", [pid] {
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
      own_child_reaped(pid);
    });
  }
  pid_ = -1;
}

void Child::close_all() {
  close_fd(in_fd_);
  close_fd(out_fd_);
  close_fd(err_fd_);
}

// The -1 left behind makes close_all and the destructor pass over a released end, so it is not
// closed twice.
int Child::release_stdin() { return std::exchange(in_fd_, -1); }
int Child::release_stdout() { return std::exchange(out_fd_, -1); }
int Child::release_stderr() { return std::exchange(err_fd_, -1); }

Status Child::write_stdin(std::string_view bytes) {
  if (in_fd_ < 0) return fail("stdin is not open");
  // collect makes this end non-blocking. Here a full pipe has to wait, as EAGAIN would be returned
  // as a failure with only part of the bytes written.
  set_blocking(in_fd_);
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(in_fd_, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      // A write that returns 0 sets no errno, so EIO stands in for it; trying again could loop
      // without progress.
      return fail(errno_text(n < 0 ? errno : EIO));
    }
  }
  return {};
}

void Child::close_stdin() { close_fd(in_fd_); }

// Has three answers: a status once the child has ended, an empty optional while it runs, and an
// error when waitpid fails. The stored status answers later calls, because a child can be reaped
// only once.
Result<std::optional<ExitStatus>> Child::try_wait() {
  if (status_) return status_;
  if (pid_ <= 0) return fail("no child process");
  while (true) {
    int status = 0;
    pid_t w = ::waitpid(pid_, &status, WNOHANG);
    if (w == pid_) {
      status_ = decode_status(status);
      own_child_reaped(pid_);
      return status_;
    }
    if (w == 0) return std::optional<ExitStatus>();
    if (errno == EINTR) continue;
    return fail(errno_text(errno));
  }
}

// Reads no pipes. A child that fills its stdout pipe stops in its write, and this would wait with
// it, so piped output has to be read elsewhere or through collect.
Result<ExitStatus> Child::wait() {
  if (status_) return *status_;
  if (pid_ <= 0) return fail("no child process");
  while (true) {
    int status = 0;
    pid_t w = ::waitpid(pid_, &status, 0);
    if (w == pid_) {
      status_ = decode_status(status);
      own_child_reaped(pid_);
      return *status_;
    }
    if (w < 0 && errno == EINTR) continue;
    return fail(errno_text(errno));
  }
}

// Asks try_wait, then sleeps at most 10 ms: a limit of 25 ms gives sleeps of about 10, 10 and 5.
// The child is looked at before the deadline is, so a limit of 0 still finds one that has ended.
Result<std::optional<ExitStatus>> Child::wait_for(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    auto r = try_wait();
    if (!r || r->has_value()) return r;
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return std::optional<ExitStatus>();
    auto step = std::min<std::chrono::steady_clock::duration>(deadline - now, std::chrono::milliseconds(10));
    std::this_thread::sleep_for(step);
  }
}

void Child::kill(int sig) {
  // This guard must stay first: with pid_ at -1, the system call would signal every process we are
  // allowed to signal, and a reaped pid may have been given to another process.
  if (pid_ <= 0 || status_) return;
  // A negative pid addresses the whole group. The child is then signalled by itself as well, which
  // reaches it even when the group call fails.
  if (own_group_) ::kill(-pid_, sig);
  ::kill(pid_, sig);
}

// The wait has no time limit; it relies on SIGKILL, which a process can neither catch nor ignore.
Result<ExitStatus> Child::kill_and_reap() {
  kill(SIGKILL);
  return wait();
}

// One thread serves all three streams in turns without blocking on any of them, so the child
// cannot be stuck writing output while we are stuck writing its input. Each turn writes what fits,
// drains both outputs, looks for the child's end, checks the limit and then sleeps in poll.
Result<Child::Output> Child::collect(std::optional<std::chrono::milliseconds> limit, std::string_view input,
                                     size_t max_bytes, Output* read_before_wait_failure,
                                     std::chrono::milliseconds poll) {
  Output out;
  const auto deadline =
      limit ? std::optional(std::chrono::steady_clock::now() + *limit) : std::nullopt;
  set_nonblocking(in_fd_);
  set_nonblocking(out_fd_);
  set_nonblocking(err_fd_);
  auto drain_both = [&] {
    drain(out_fd_, out.stdout_bytes, max_bytes, out.stdout_clipped, out.stdout_dropped);
    drain(err_fd_, out.stderr_bytes, max_bytes, out.stderr_clipped, out.stderr_dropped);
  };
  size_t written = 0;
  // With nothing to send, a child that reads stdin to its end gets end of file at once instead of
  // waiting.
  if (input.empty()) close_stdin();
  while (true) {
    while (in_fd_ >= 0 && written < input.size()) {
      ssize_t n = ::write(in_fd_, input.data() + written, input.size() - written);
      if (n > 0) {
        written += static_cast<size_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        // The pipe is full: the rest waits for a later turn, after the output has been drained.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        close_stdin();  // the child stopped reading; what it read is all it gets
      }
    }
    // Closing is what tells the child that its input is complete.
    if (in_fd_ >= 0 && written >= input.size()) close_stdin();
    drain_both();

    auto st = try_wait();
    if (!st) {
      drain_until_closed(out_fd_, err_fd_, out, max_bytes, deadline);
      close_all();
      // Forgets the pid, so that neither the destructor nor a later kill touches it.
      pid_ = -1;
      if (read_before_wait_failure) *read_before_wait_failure = std::move(out);
      return fail(st.error());
    }
    if (st->has_value()) {
      // Ended: what it wrote is in the pipes now. A grandchild holding a pipe open does not keep us.
      drain_both();
      close_all();
      out.status = **st;
      return out;
    }
    int timeout_ms = static_cast<int>(poll.count());
    if (deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
      // Checked after try_wait, so a child found ended in this turn is not reported as timed out
      // even when the limit has just passed.
      if (left.count() <= 0) {
        auto killed = kill_and_reap();
        // Takes what the pipes hold now and does not wait for their end, since a process the child
        // started may still hold them.
        drain_both();
        close_all();
        if (!killed) return fail(killed.error());
        out.status = *killed;
        out.timed_out = true;
        return out;
      }
      timeout_ms = static_cast<int>(std::min<long long>(timeout_ms, left.count()));
    }
    // Output, or room for input, ends the wait early. An end that shows on no pipe is noticed when
    // the timeout runs out: with a poll of 20 ms and 7 ms left to the limit, that is after 7.
    pollfd fds[3];
    nfds_t n = 0;
    if (out_fd_ >= 0) fds[n++] = {out_fd_, POLLIN, 0};
    if (err_fd_ >= 0) fds[n++] = {err_fd_, POLLIN, 0};
    if (in_fd_ >= 0) fds[n++] = {in_fd_, POLLOUT, 0};
    // The child may close its streams and run on; sleeping keeps the loop from spinning.
    if (n == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(timeout_ms));
    } else {
      ::poll(fds, n, timeout_ms);
    }
  }
}

int open_child_end_fd(int pid) {
  if (pid <= 0) return -1;
#ifdef SYS_pidfd_open
  // A pidfd is close-on-exec from its start.
  const long fd = ::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0);
  return fd < 0 ? -1 : static_cast<int>(fd);
#else
  return -1;
#endif
}

// Polls the pipes together with end_fd. Once the end is seen, the drain period starts and end_fd
// is no longer polled, because it stays readable and would make every poll return at once. end_fd
// itself is not closed here.
bool read_pipes_until_end(std::vector<int> fds, int end_fd, std::chrono::milliseconds drain,
                          const std::function<void(size_t, std::string_view)>& on_bytes,
                          std::optional<std::chrono::steady_clock::time_point> deadline) {
  using Clock = std::chrono::steady_clock;
  for (int fd : fds) set_nonblocking(fd);
  std::optional<Clock::time_point> drain_until;
  char buf[65536];
  bool ended = true;
  // A pipe that never runs dry still lets the end be seen: the end is looked at between reads too.
  size_t reads_since_look = 0;
  auto look_at_end = [&](short revents) {
    // The drain period is set only once, so a later look cannot push it back.
    if (!drain_until && end_fd >= 0 && (revents & (POLLIN | POLLHUP | POLLERR)) != 0)
      drain_until = Clock::now() + drain;
  };
  while (std::any_of(fds.begin(), fds.end(), [](int fd) { return fd >= 0; })) {
    const auto now = Clock::now();
    // Comes before the deadline check, so when both times have passed the reading counts as ended.
    if (drain_until && now >= *drain_until) break;
    if (deadline && now >= *deadline) {
      ended = false;
      break;
    }
    // A value of -1 lets poll wait without limit. With 300 ms of drain and 120 ms to the deadline
    // left, the wait is 120.
    long long wait_ms = -1;
    for (auto limit : {drain_until, deadline}) {
      if (!limit) continue;
      // Rounded up: 0.4 ms cut down to 0 would make the loop spin until the time has passed.
      const long long left = std::chrono::ceil<std::chrono::milliseconds>(*limit - now).count();
      wait_ms = wait_ms < 0 ? left : std::min(wait_ms, left);
    }
    std::vector<pollfd> polled;
    for (int fd : fds) polled.push_back({fd, POLLIN, 0});  // a negative fd is skipped by poll
    // Goes last, so that polled[i] still matches fds[i] and back() is the end descriptor.
    if (end_fd >= 0 && !drain_until) polled.push_back({end_fd, POLLIN, 0});
    // The cap keeps the wait within an int; waking early only leads to another turn.
    const int n = ::poll(polled.data(), polled.size(), static_cast<int>(std::min<long long>(wait_ms, 1 << 30)));
    if (n < 0 && errno != EINTR) break;
    if (n <= 0) continue;
    if (end_fd >= 0 && !drain_until) look_at_end(polled.back().revents);
    for (size_t i = 0; i < fds.size(); ++i) {
      if (fds[i] < 0 || (polled[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      // One read per pipe and turn, so a busy pipe does not keep the others from being read.
      const ssize_t got = ::read(fds[i], buf, sizeof buf);
      if (got > 0) {
        on_bytes(i, std::string_view(buf, static_cast<size_t>(got)));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) {
        close_fd(fds[i]);
      }
      if (end_fd >= 0 && !drain_until && ++reads_since_look >= 64) {
        reads_since_look = 0;
        pollfd end{end_fd, POLLIN, 0};
        if (::poll(&end, 1, 0) > 0) look_at_end(end.revents);
      }
    }
  }
  // Closes what a break left open; the caller gave these descriptors away with the call.
  for (int& fd : fds) close_fd(fd);
  return ended;
}

// A command without a stdin pipe is copied and changed there, so the caller's stays as it was. The
// second call finds Pipe set and goes straight on to spawn.
Result<ProcessOutput> run_process(const Command& cmd, std::optional<std::chrono::milliseconds> limit,
                                  std::string_view input, size_t max_bytes) {
  if (!input.empty() && cmd.stdin_mode != Stdio::Pipe) {
    Command piped = cmd;
    piped.stdin_mode = Stdio::Pipe;
    return run_process(piped, limit, input, max_bytes);
  }
  auto child = spawn(cmd);
  if (!child) return fail(child.error());
  return child->collect(limit, input, max_bytes);
}

// The workbench's own HOME is tested, not the command's. When only "." is known, HOME is left
// alone, since a relative home would mean a different folder for a child started elsewhere.
void ensure_child_home_env(Command& cmd) {
  const char* own = std::getenv("HOME");
  if (own != nullptr && *own != '\0') return;
  const std::filesystem::path h = user_home_dir();
  if (h.empty() || path_components_eq(h, ".")) return;
  cmd.set_env("HOME", h.string());
}

}  // namespace morvet
