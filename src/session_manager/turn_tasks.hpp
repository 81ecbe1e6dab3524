// The turn threads a session manager started and has not seen end, so that recycling and the exit can wait for them.
#pragma once
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace morvet {

class TurnTasks {
 public:
  TurnTasks();
  TurnTasks(const TurnTasks&) = delete;
  TurnTasks& operator=(const TurnTasks&) = delete;

  // Runs `job` on a thread named `thread_name`; `label` names the task in the log. The job, and what it
  // holds, is released before the task counts as ended. The system's error text when no thread starts.
  Status start(std::string thread_name, std::string label, std::function<void()> job);

  // Waits until the tasks started before the call have ended, at most `bound`. Those still running
  // then are let go: they run on, are no longer waited for, and are named in a log line with `why`.
  // Returns how many were let go.
  size_t wait(std::chrono::milliseconds bound, std::string_view why);

 private:
  struct State;
  // Shared with the running tasks: a task may hold the last share of the manager that owns this.
  std::shared_ptr<State> state_;
};

}  // namespace morvet
