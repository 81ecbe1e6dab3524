// The runtime's blocking pool: tasks in a long wait leave its other work running; a timer cancelled
// without waiting for the run in progress.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>

#include "core/long_wait.hpp"
#include "net/runtime.hpp"

namespace morvet::runtime {
namespace {

using namespace std::chrono_literals;

// A gate tasks wait at until it opens.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int waiting = 0;
  void wait() {
    std::unique_lock<std::mutex> g(mu);
    ++waiting;
    cv.notify_all();
    cv.wait(g, [&] { return open; });
    --waiting;
    cv.notify_all();
  }
  bool wait_for_waiting(int n) {
    std::unique_lock<std::mutex> g(mu);
    return cv.wait_for(g, 30s, [&] { return waiting >= n; });
  }
  void release() {
    std::unique_lock<std::mutex> g(mu);
    open = true;
    cv.notify_all();
    cv.wait_for(g, 30s, [&] { return waiting == 0; });
  }
};

// More tasks than the pool has threads wait long (as writers do on a store another process holds): a task
// queued after them still runs at once.
TEST(BlockingPool, TasksInALongWaitLeaveThePoolsOtherWorkRunning) {
  constexpr int kWaiters = 40;  // the pool has 24 threads
  Gate gate;
  for (int i = 0; i < kWaiters; ++i)
    spawn_blocking([&] {
      LongWait waiting;
      gate.wait();
    });
  ASSERT_TRUE(gate.wait_for_waiting(kWaiters)) << "the waiters beyond the pool's threads never started";
  std::promise<void> ran;
  spawn_blocking([&] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(10s), std::future_status::ready) << "a long wait held a thread of the pool";
  gate.release();
}

// cancel() returns while a run is in progress, and no run follows it; stop() then waits for that run.
TEST(BlockingPool, ACancelledTimerRunsNoMoreWithoutWaitingForTheRunInProgress) {
  Gate gate;
  std::atomic<int> runs{0};
  Timer timer = every(10ms, 0ms, [&] {
    ++runs;
    gate.wait();
  });
  ASSERT_TRUE(gate.wait_for_waiting(1));
  timer.cancel();  // returns although the run waits at the gate
  gate.release();
  timer.stop();
  EXPECT_EQ(runs.load(), 1);
}

}  // namespace
}  // namespace morvet::runtime
