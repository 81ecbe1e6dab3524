// The registry of running turn threads and the bounded wait for them.
#include "session_manager/turn_tasks.hpp"

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/logging.hpp"
#include "core/named_thread.hpp"

namespace morvet {

namespace {
constexpr const char* kTurnTasksTarget = "morvet_gui_lib::session_manager::turn_tasks";
}  // namespace

// Ids are handed out in rising order and never reused, so the first key of the map is the oldest
// task still awaited. Erasing an id that is already gone does nothing.
struct TurnTasks::State {
  std::mutex mu;
  std::condition_variable ended;
  uint64_t next_id = 1;
  std::map<uint64_t, std::string> running;  // id -> label

  void finish(uint64_t id) {
    {
      std::lock_guard<std::mutex> g(mu);
      running.erase(id);
    }
    // Told with the mutex released, so a woken waiter can take it at once.
    ended.notify_all();
  }
};

TurnTasks::TurnTasks() : state_(std::make_shared<State>()) {}

Status TurnTasks::start(std::string thread_name, std::string label, std::function<void()> job) {
  uint64_t id = 0;
  {
    std::lock_guard<std::mutex> g(state_->mu);
    id = state_->next_id++;
    // Entered before the thread exists: a job that ends at once still finds its id to erase.
    state_->running.emplace(id, std::move(label));
  }
  // Ends the task when the job returns or throws, after the job's captures are gone.
  struct EndOfTask {
    std::shared_ptr<State> state;
    uint64_t id;
    std::function<void()>& job;
    ~EndOfTask() {
      // Releasing the captures may destroy the TurnTasks itself; the share of the state held here
      // keeps the mutex and the map alive for the finish that follows.
      job = nullptr;
      state->finish(id);
    }
  };
  auto st = try_spawn_named_thread(std::move(thread_name), [state = state_, id, job = std::move(job)]() mutable {
    EndOfTask end{state, id, job};
    job();
  });
  // No thread ran the job, so no EndOfTask takes the id out.
  if (!st) state_->finish(id);
  return st;
}

size_t TurnTasks::wait(std::chrono::milliseconds bound, std::string_view why) {
  std::unique_lock<std::mutex> g(state_->mu);
  if (state_->running.empty()) return 0;
  // The bound between earlier and later tasks: with next_id at 4 the wait covers ids 1 to 3, and a
  // task started meanwhile gets 4 and does not prolong it.
  const uint64_t started_before = state_->next_id;
  auto earlier_running = [&] { return !state_->running.empty() && state_->running.begin()->first < started_before; };
  state_->ended.wait_for(g, bound, [&] { return !earlier_running(); });
  std::vector<std::string> let_go;
  for (auto it = state_->running.begin(); it != state_->running.end() && it->first < started_before;) {
    let_go.push_back(std::move(it->second));
    // When a task let go ends later, its finish finds no id to erase.
    it = state_->running.erase(it);
  }
  g.unlock();
  if (!let_go.empty()) {
    log::warn(kTurnTasksTarget, "{} turn task(s) still running after {} ms at {}, let go: {}", let_go.size(),
              bound.count(), why, fmt::join(let_go, ", "));
  }
  return let_go.size();
}

}  // namespace morvet
