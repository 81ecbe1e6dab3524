// The one door every child process of the app starts through: its descriptors, group, signals and
// folder set up, and the soft limit of open files the app was started with given back, before its exec.
#pragma once
#include <signal.h>
#include <sys/types.h>

#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace morvet {

// One step of the child's descriptor set-up, taken in order after its session or group is made.
struct ChildFd {
  enum class Kind {
    Dup,       // `from` becomes `to` (the same number: its close-on-exec flag cleared)
    OpenNull,  // /dev/null opened with `flags` becomes `to`
    Terminal,  // `from`, a terminal, becomes the child's controlling one and its 0, 1 and 2 (a new session)
  } kind = Kind::Dup;
  int from = -1;
  int to = -1;
  int flags = 0;
};

struct ChildStart {
  std::string path;               // run as it is: a bare name is looked up by the caller
  std::vector<std::string> argv;  // with the program's own name first
  std::vector<std::string> env;   // "NAME=value", the whole environment
  std::vector<ChildFd> fds;
  int close_from = 3;  // every descriptor from this number up is closed
  std::optional<std::string> cwd;
  bool new_process_group = false;  // the child leads a group of its own
  bool new_session = false;        // the child leads a session (and so a group) of its own
  // A signal the kernel sends the child when the thread that started it ends (the whole process with its
  // main thread), however it ends: a child that must never outlive its starter. 0 for none.
  int parent_death_signal = 0;
  // Dispositions set back to the default besides every caught signal (an ignored SIGPIPE, say); the
  // child starts with no signal blocked.
  sigset_t default_signals{};
  ChildStart();
};

// Starts the child as posix_spawn does (a clone that shares this process's memory until the child has
// exec'd or failed, with every signal blocked meanwhile), and gives it the soft open-file limit the app
// was started with (core/open_file_limit), so the raised one of this process is never inherited. Its pid,
// or the errno of the step that failed (the child, if one was made, already reaped).
std::expected<pid_t, int> start_child(const ChildStart& plan);

}  // namespace morvet
