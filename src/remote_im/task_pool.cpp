// The bridge's task pool: the queue, the workers started on demand, and the guard around each task.
#include "remote_im/task_pool.hpp"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>

#include "core/logging.hpp"
#include "core/named_thread.hpp"

namespace morvet {

namespace {
constexpr const char* kTaskPoolTarget = "morvet_gui_lib::remote_im::engine";
}  // namespace

struct TaskPool::State {
  std::mutex mu;
  std::condition_variable work;
  std::condition_variable room;
  std::deque<std::function<void()>> queue;
  size_t max_workers;
  size_t backlog;
  std::string name;
  size_t workers = 0;
  size_t idle = 0;
  bool closed = false;
};

namespace {

void run_pool_task(const std::function<void()>& task) {
  try {
    task();
  } catch (const std::exception& e) {
    log_emit(LogLevel::Error, kTaskPoolTarget, "remote_im: message task failed", {{"error", e.what()}});
  } catch (...) {
    log_emit(LogLevel::Error, kTaskPoolTarget, "remote_im: message task failed", {{"error", "unknown exception"}});
  }
}

}  // namespace

TaskPool::TaskPool(size_t workers, size_t backlog, std::string thread_name) : state_(std::make_shared<State>()) {
  state_->max_workers = workers == 0 ? 1 : workers;
  state_->backlog = backlog == 0 ? 1 : backlog;
  state_->name = std::move(thread_name);
}

TaskPool::~TaskPool() {
  std::lock_guard<std::mutex> g(state_->mu);
  state_->closed = true;
  state_->work.notify_all();
  state_->room.notify_all();
}

void TaskPool::submit(std::function<void()> task) {
  const std::shared_ptr<State> s = state_;
  std::unique_lock<std::mutex> lk(s->mu);
  s->room.wait(lk, [&] { return s->queue.size() < s->backlog; });
  s->queue.push_back(std::move(task));
  s->work.notify_one();
  if (s->queue.size() <= s->idle || s->workers >= s->max_workers) return;
  ++s->workers;
  auto spawned = try_spawn_named_thread(s->name, [s] {
    std::unique_lock<std::mutex> lk(s->mu);
    for (;;) {
      ++s->idle;
      s->work.wait(lk, [&] { return s->closed || !s->queue.empty(); });
      --s->idle;
      if (s->queue.empty()) break;
      auto next = std::move(s->queue.front());
      s->queue.pop_front();
      s->room.notify_one();
      lk.unlock();
      run_pool_task(next);
      next = nullptr;
      lk.lock();
    }
    --s->workers;
  });
  if (spawned) return;
  --s->workers;
  log_emit(LogLevel::Error, kTaskPoolTarget, "remote_im: no worker could be started", {{"error", spawned.error()}});
  // Without any worker the task would wait forever: it runs here instead.
  if (s->workers > 0) return;
  auto job = std::move(s->queue.back());
  s->queue.pop_back();
  lk.unlock();
  run_pool_task(job);
}

}  // namespace morvet
