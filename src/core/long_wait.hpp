// A thread of a bounded pool saying it is about to wait long on something outside the process, so that
// the pool runs its other work meanwhile.
#pragma once

namespace morvet {

// What a pool does while one of its threads waits: `waiting` true when the wait begins, false when it ends.
using LongWaitHook = void (*)(bool waiting);

// The hook of the calling thread (a pool sets it on each of its threads); none by default.
void set_this_thread_long_wait_hook(LongWaitHook hook);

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
