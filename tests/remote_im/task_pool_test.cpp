// The bridge's task pool: a task's exception ends only that task, and a full backlog makes the
// submitter wait.
#include "remote_im/task_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>

namespace morvet {
namespace {

TEST(TaskPool, AThrowingTaskLeavesTheWorkerAndAFullBacklogHoldsTheSubmitter) {
  TaskPool pool(1, 1, "pool-test");
  std::promise<void> gate;
  std::shared_future<void> opened = gate.get_future().share();
  std::atomic<int> ran{0};
  pool.submit([] { throw std::runtime_error("task failed"); });
  pool.submit([opened, &ran] {
    opened.wait();
    ++ran;
  });
  // One task runs (held at the gate), one waits in the backlog; the third submit must wait for room.
  std::atomic<bool> queued{false};
  pool.submit([&ran] { ++ran; });
  auto third = std::async(std::launch::async, [&] {
    pool.submit([&ran] { ++ran; });
    queued = true;
  });
  EXPECT_EQ(third.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  EXPECT_FALSE(queued.load());
  gate.set_value();
  third.wait();
  for (int i = 0; i < 1000 && ran.load() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(ran.load(), 3);
}

}  // namespace
}  // namespace morvet
