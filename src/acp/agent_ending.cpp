// The wait for a killed agent's end, taken apart from its kill.
#include "acp/agent_ending.hpp"

#include <utility>

namespace morvet {

AgentEnding::AgentEnding(std::unique_ptr<AcpChild> child, std::function<void()> after)
    : child_(std::move(child)), after_(std::move(after)) {}

void AgentEnding::await() {
  std::unique_lock<std::mutex> g(mu_);
  if (done_) return;
  if (awaiting_) {
    done_cv_.wait(g, [&] { return done_; });
    return;
  }
  awaiting_ = true;
  std::unique_ptr<AcpChild> child = std::move(child_);
  std::function<void()> after = std::move(after_);
  g.unlock();
  if (child) child->kill_and_wait();
  child.reset();
  if (after) after();
  g.lock();
  done_ = true;
  done_cv_.notify_all();
}

bool AgentEnding::ended_by(std::chrono::steady_clock::time_point until) {
  std::unique_lock<std::mutex> g(mu_);
  return done_cv_.wait_until(g, until, [&] { return done_; });
}

bool AgentEnding::ended() {
  std::lock_guard<std::mutex> g(mu_);
  return done_;
}

}  // namespace morvet
