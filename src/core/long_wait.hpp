// A thread of a bounded pool saying it is about to wait long on something outside the process, so that
// the pool runs its other work meanwhile.
#pragma once
#include <chrono>

namespace morvet {

// What a pool does while one of its threads waits: `waiting` true when the wait begins, false when it ends.
using LongWaitHook = void (*)(bool waiting);

// The hook of the calling thread (a pool sets it on each of its threads); none by default.
void set_this_thread_long_wait_hook(LongWaitHook hook);

// How long the task now running on the calling thread waited in its pool's queue for a thread: the pool
// says so before it runs the task. A writer's wait for a store counts that time as part of its own, so a
// writer held back behind a crowd of waiters gives up no later than those who came with it.
void set_this_thread_queue_wait(std::chrono::steady_clock::duration waited);
// The time said above, once: later waits of the same task count from their own start.
std::chrono::steady_clock::duration take_this_thread_queue_wait();

// Held across a wait that may last seconds (a store's lock held by another process): the pool this thread
// belongs to, if any, does not count it while it waits. Nothing happens on a thread outside a pool.
class LongWait {
 public:
  LongWait();
  ~LongWait();
  LongWait(const LongWait&) = delete;
  LongWait& operator=(const LongWait&) = delete;

 private:
  LongWaitHook hook_;
};

}  // namespace morvet
