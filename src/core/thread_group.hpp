// A group of registry threads that its owner waits for as one, at most for a bound (the turns of a session manager).
#pragma once
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "core/thread_registry.hpp"

namespace morvet {

class ThreadGroup {
 public:
  // `what` names one member in the log line of a wait ("turn task"); `log_target` is that line's target.
  ThreadGroup(std::string log_target, std::string what);
  ThreadGroup(const ThreadGroup&) = delete;
  ThreadGroup& operator=(const ThreadGroup&) = delete;

  // Runs `job` on a registry thread named `thread_name`; `label` names the member in the log. The job,
  // and what it holds, is released before the member counts as ended. The system's error text when no
  // thread starts.
  Status start(std::string thread_name, std::string label, ThreadJob job);

  // Waits until the members started before the call have ended, at most `bound`. Those still running
  // then are let go: they run on (the registry still holds them), are no longer waited for here, and are
  // named in a log line with `why`. Returns how many were let go.
  size_t wait(std::chrono::milliseconds bound, std::string_view why);

 private:
  struct State;
  // Shared with the running members: a member may hold the last share of what owns the group.
  std::shared_ptr<State> state_;
};

}  // namespace morvet
