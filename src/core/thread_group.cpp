// Groups of registry threads and the bounded wait for them.
#include "core/thread_group.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "core/logging.hpp"
#include "core/named_thread.hpp"

namespace morvet {

// Tracks jobs on registry threads by id, so that an owner can wait for them with a bound. `start`
// enters a member under the lock before its thread exists; the thread's EndOfMember removes it and
// wakes waiters. `wait` watches the ids given out before it and drops those left at the bound.
// Each thread shares this state, which can therefore outlive the group.
struct ThreadGroup::State {
  std::string log_target;
  std::string what;
  std::mutex mu;
  std::condition_variable ended;
  uint64_t next_id = 1;
  std::map<uint64_t, std::string> running;  // id -> label

  // Erasing an id that `wait` has already let go does nothing.
  void finish(uint64_t id) {
    {
      std::lock_guard<std::mutex> g(mu);
      running.erase(id);
    }
    ended.notify_all();
  }
};

ThreadGroup::ThreadGroup(std::string log_target, std::string what) : state_(std::make_shared<State>()) {
  state_->log_target = std::move(log_target);
  state_->what = std::move(what);
}

Status ThreadGroup::start(std::string thread_name, std::string label, ThreadJob job_in) {
  uint64_t id = 0;
  {
    std::lock_guard<std::mutex> g(state_->mu);
    id = state_->next_id++;
    // Entered before the spawn, or a job that ends at once would find nothing to erase and leave
    // its entry behind.
    state_->running.emplace(id, std::move(label));
  }
  // Ends the member when the job returns or throws, after the job's captures are gone.
  struct EndOfMember {
    std::shared_ptr<State> state;
    uint64_t id;
    std::function<void(std::stop_token)>& job;
    ~EndOfMember() {
      job = nullptr;
      state->finish(id);
    }
  };
  auto st = spawn_named_thread(std::move(thread_name),
                               [state = state_, id, job = std::move(job_in).take()](std::stop_token token) mutable {
                                 EndOfMember end{state, id, job};
                                 job(std::move(token));
                               });
  if (!st) {
    // No job ran to remove the entry, and a later wait would sit out its whole bound for it.
    state_->finish(id);
    return fail(st.error());
  }
  return {};
}

size_t ThreadGroup::wait(std::chrono::milliseconds bound, std::string_view why) {
  std::unique_lock<std::mutex> g(state_->mu);
  if (state_->running.empty()) return 0;
  // With next_id at 4, ids 1 to 3 are waited for; a member started meanwhile gets 4 and is left
  // alone. The map is ordered by id, so its first key decides.
  const uint64_t started_before = state_->next_id;
  auto earlier_running = [&] { return !state_->running.empty() && state_->running.begin()->first < started_before; };
  state_->ended.wait_for(g, bound, [&] { return !earlier_running(); });
  std::vector<std::string> let_go;
  for (auto it = state_->running.begin(); it != state_->running.end() && it->first < started_before;) {
    let_go.push_back(std::move(it->second));
    it = state_->running.erase(it);
  }
  // Logging happens unlocked, so ending members are not held up.
  g.unlock();
  if (!let_go.empty()) {
    log::warn(state_->log_target, "{} {}(s) still running after {} ms at {}, let go: {}", let_go.size(), state_->what,
              bound.count(), why, fmt::join(let_go, ", "));
  }
  return let_go.size();
}

}  // namespace morvet
