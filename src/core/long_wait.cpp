// The calling thread's hook for a long wait, the guard that calls it, and its task's wait in the queue.
#include "core/long_wait.hpp"

namespace morvet {

namespace {
thread_local LongWaitHook t_long_wait_hook = nullptr;
thread_local std::chrono::steady_clock::duration t_queue_wait{};
}  // namespace

void set_this_thread_long_wait_hook(LongWaitHook hook) { t_long_wait_hook = hook; }

void set_this_thread_queue_wait(std::chrono::steady_clock::duration waited) { t_queue_wait = waited; }

std::chrono::steady_clock::duration take_this_thread_queue_wait() {
  const auto waited = t_queue_wait;
  t_queue_wait = {};
  return waited;
}

LongWait::LongWait() : hook_(t_long_wait_hook) {
  if (hook_ != nullptr) hook_(true);
}

LongWait::~LongWait() {
  if (hook_ != nullptr) hook_(false);
}

}  // namespace morvet
