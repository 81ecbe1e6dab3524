// The calling thread's hook for a long wait, and the guard that calls it.
#include "core/long_wait.hpp"

namespace morvet {

namespace {
thread_local LongWaitHook t_long_wait_hook = nullptr;
}  // namespace

void set_this_thread_long_wait_hook(LongWaitHook hook) { t_long_wait_hook = hook; }

LongWait::LongWait() : hook_(t_long_wait_hook) {
  if (hook_ != nullptr) hook_(true);
}

LongWait::~LongWait() {
  if (hook_ != nullptr) hook_(false);
}

}  // namespace morvet
