// Starting a child: a clone sharing our memory until its exec, as posix_spawn's, with the steps it takes
// in between (posix_spawn has no step for a resource limit); a fork in a ThreadSanitizer build.
#include "core/child_start.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/open_file_limit.hpp"

namespace morvet {

namespace {

// The child's own stack while it shares our memory: its steps are a few system calls.
constexpr size_t kChildStack = 256 * 1024;

// What the child reads, laid out in the parent: plain values and arrays only.
struct ChildArgs {
  const char* path = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* cwd = nullptr;
  const ChildFd* fds = nullptr;
  size_t fd_count = 0;
  int close_from = -1;
  bool new_session = false;
  bool new_process_group = false;
  int parent_death_signal = 0;
  pid_t parent = 0;  // the starting process, which the child checks it still has once told to die with it
  sigset_t default_signals{};
  volatile int err = 0;  // written by the child before it ends without an exec
  // In a forked child (the ThreadSanitizer build) the errno goes to the parent over this close-on-exec
  // pipe instead; -1 in a child sharing our memory.
  int report_fd = -1;
};

// The child's end when a step failed: its errno noted for the parent.
[[noreturn]] __attribute__((no_sanitize("address", "undefined"))) void child_failed(ChildArgs* a, int err) {
  a->err = err != 0 ? err : EINVAL;
  if (a->report_fd >= 0) {
    const int noted = a->err;
    (void)!::write(a->report_fd, &noted, sizeof noted);
    // Straight to the kernel: the sanitizer's _exit would first judge this copy of us, whose threads
    // are the parent's and not ended, as leaked.
    ::syscall(SYS_exit_group, 127);
  }
  ::_exit(127);
}

// Runs in the child, on its own stack and in our memory, with every signal blocked: only system calls,
// nothing that takes a lock or allocates.
__attribute__((no_sanitize("address", "undefined"))) int child_main(void* p) {
  auto* a = static_cast<ChildArgs*>(p);
  if (a->report_fd >= 0) {
    // The report pipe moves above every descriptor the steps name, so that none of them lands on it.
    int above = a->report_fd;
    for (size_t i = 0; i < a->fd_count; ++i) above = std::max({above, a->fds[i].from, a->fds[i].to});
    const int moved = ::fcntl(a->report_fd, F_DUPFD_CLOEXEC, above + 1);
    if (moved < 0) child_failed(a, errno);
    a->report_fd = moved;
  }
  // No handler of ours may run in this copy of us once signals are let through: every caught signal
  // goes back to its default, as do the ones asked for.
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction sa {};
    if (::sigaction(sig, nullptr, &sa) != 0) continue;
    const bool caught = (sa.sa_flags & SA_SIGINFO) != 0 || (sa.sa_handler != SIG_IGN && sa.sa_handler != SIG_DFL);
    if (!caught && ::sigismember(&a->default_signals, sig) != 1) continue;
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigemptyset(&dfl.sa_mask);
    ::sigaction(sig, &dfl, nullptr);
  }
  if (a->parent_death_signal != 0) {
    if (::prctl(PR_SET_PDEATHSIG, a->parent_death_signal, 0, 0, 0) != 0) child_failed(a, errno);
    // A starter that ended before the prctl sends nothing any more: the child ends as it would have.
    if (::getppid() != a->parent) child_failed(a, ESRCH);
  }
  if (a->new_session) {
    if (::setsid() < 0) child_failed(a, errno);
  } else if (a->new_process_group) {
    if (::setpgid(0, 0) < 0) child_failed(a, errno);
  }
  for (size_t i = 0; i < a->fd_count; ++i) {
    const ChildFd& f = a->fds[i];
    switch (f.kind) {
      case ChildFd::Kind::Dup:
        if (f.from == f.to) {
          if (::fcntl(f.to, F_SETFD, 0) < 0) child_failed(a, errno);
        } else if (::dup2(f.from, f.to) < 0) {
          child_failed(a, errno);
        }
        break;
      case ChildFd::Kind::OpenNull: {
        const int fd = ::open("/dev/null", f.flags);
        if (fd < 0) child_failed(a, errno);
        if (fd != f.to) {
          if (::dup2(fd, f.to) < 0) child_failed(a, errno);
          ::close(fd);
        }
        break;
      }
      case ChildFd::Kind::Terminal:
        if (::ioctl(f.from, TIOCSCTTY, 0) < 0) child_failed(a, errno);
        for (int std_fd = 0; std_fd < 3; ++std_fd) {
          if (f.from != std_fd && ::dup2(f.from, std_fd) < 0) child_failed(a, errno);
        }
        break;
    }
  }
  // A forked child keeps its report pipe open until the exec: the descriptors go at the exec instead,
  // which is the same to the program started.
  if (a->close_from >= 0)
    ::close_range(static_cast<unsigned>(a->close_from), ~0U, a->report_fd >= 0 ? CLOSE_RANGE_CLOEXEC : 0);
  if (a->cwd != nullptr && ::chdir(a->cwd) < 0) child_failed(a, errno);
  restore_start_open_file_limit();
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(a->path, a->argv, a->envp);
  child_failed(a, errno);
}

std::vector<char*> c_strings(const std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (const auto& t : texts) out.push_back(const_cast<char*>(t.c_str()));
  out.push_back(nullptr);
  return out;
}

}  // namespace

ChildStart::ChildStart() { ::sigemptyset(&default_signals); }

std::expected<pid_t, int> start_child(const ChildStart& plan) {
  std::vector<char*> argv = c_strings(plan.argv);
  std::vector<char*> envp = c_strings(plan.env);
  ChildArgs args;
  args.path = plan.path.c_str();
  args.argv = argv.data();
  args.envp = envp.data();
  args.cwd = plan.cwd ? plan.cwd->c_str() : nullptr;
  args.fds = plan.fds.data();
  args.fd_count = plan.fds.size();
  args.close_from = plan.close_from;
  args.new_session = plan.new_session;
  args.new_process_group = plan.new_process_group;
  args.default_signals = plan.default_signals;
  args.parent_death_signal = plan.parent_death_signal;
  args.parent = ::getpid();

#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer's runtime takes any clone for a fork, and one that shares our memory marks this
  // process as a forked child, which then dies at its next thread start. A real fork it knows how to
  // carry (its fork handlers run), and the child's errno comes back over a pipe, read until the exec
  // closes it.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(errno);
  args.report_fd = report[1];
  sigset_t all, before;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &before);
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(child_main(&args));
  const int fork_err = errno;
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  ::close(report[1]);
  if (pid < 0) {
    ::close(report[0]);
    return std::unexpected(fork_err);
  }
  int err = 0;
  ssize_t got = 0;
  while ((got = ::read(report[0], &err, sizeof err)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  if (got == static_cast<ssize_t>(sizeof err) && err != 0) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(err);
  }
#else
  void* stack = ::mmap(nullptr, kChildStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) return std::unexpected(errno);
  sigset_t all, before;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &before);
  // The parent waits, as with vfork, until the child has exec'd or ended.
  const pid_t pid =
      ::clone(child_main, static_cast<char*>(stack) + kChildStack, CLONE_VM | CLONE_VFORK | SIGCHLD, &args);
  const int clone_err = errno;
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  ::munmap(stack, kChildStack);
  if (pid < 0) return std::unexpected(clone_err);
  if (const int err = args.err; err != 0) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(err);
  }
#endif
  return pid;
}

}  // namespace morvet
