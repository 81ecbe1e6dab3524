// The bridge's workers for ordinary messages and long chat tasks: a fixed number of threads behind a
// bounded backlog, so that a flood of messages holds back the pump instead of starting threads.
#pragma once
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace morvet {

inline constexpr size_t kBridgeTaskWorkers = 16;
inline constexpr size_t kBridgeTaskBacklog = 256;

class TaskPool {
 public:
  // The workers start as tasks need them, up to `workers`.
  TaskPool(size_t workers, size_t backlog, std::string thread_name);
  // Lets the workers go: tasks already queued still run, then the workers end.
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // Queues `task`, waiting while the backlog is full. An exception leaving a task is logged and ends
  // only that task.
  void submit(std::function<void()> task);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace morvet
