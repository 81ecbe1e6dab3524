// An agent process sent its kill, whose end is awaited apart from the kill: the kill may be sent inside
// the session tables' moves, the wait for the end never is.
#pragma once
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "acp/client_types.hpp"

namespace morvet {

// How long the wait for a killed agent's end lasts before the reap is left to the agent's waiter: a child
// in uninterruptible sleep (a dead mount) ends only when the kernel lets it.
inline constexpr std::chrono::milliseconds kAgentEndBound{2000};

class AgentEnding {
 public:
  // `child` (none for an agent reached over a socket) has been sent its kill; `after` runs once its end
  // is awaited (the connection closes the agent's input then).
  AgentEnding(std::unique_ptr<AcpChild> child, std::function<void()> after);
  AgentEnding(const AgentEnding&) = delete;
  AgentEnding& operator=(const AgentEnding&) = delete;

  // Waits for the end within the child's bound, then runs `after`. The first caller waits; the others
  // wait for it.
  void await();
  // Waits until `await` has returned on some thread, or `until`; whether it has.
  bool ended_by(std::chrono::steady_clock::time_point until);
  bool ended();

 private:
  std::mutex mu_;
  std::condition_variable done_cv_;
  bool awaiting_ = false;
  bool done_ = false;
  std::unique_ptr<AcpChild> child_;
  std::function<void()> after_;
};

}  // namespace morvet
