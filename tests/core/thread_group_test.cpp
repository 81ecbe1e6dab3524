// Thread groups and results handed over from a named thread.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "core/named_thread.hpp"
#include "core/thread_group.hpp"
#include "support/temp_home.hpp"

namespace morvet {
namespace {

using namespace std::chrono_literals;

// A wait counts only the members started before it, and names each it lets go.
TEST(ThreadGroup, WaitLetsGoWhatOutlivesItsBoundByLabel) {
  ThreadGroup group("morvet_test::group", "turn task");
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> quick_done{false};
  ASSERT_TRUE(group.start("group-quick", "quick", [&quick_done] { quick_done = true; }));
  ASSERT_TRUE(group.start("group-stuck", "stuck", [released] { released.wait(); }));
  test::LogCapture logs;
  EXPECT_EQ(group.wait(50ms, "a test"), 1u);
  EXPECT_TRUE(quick_done);
  EXPECT_TRUE(logs.contains("1 turn task(s) still running after 50 ms at a test, let go: stuck"))
      << ::testing::PrintToString(logs.messages());
  // What was let go is not waited for again.
  EXPECT_EQ(group.wait(5s, "again"), 0u);
  release.set_value();
}

TEST(ThreadGroup, MembersEndWithTheirCapturesReleased) {
  ThreadGroup group("morvet_test::group", "turn task");
  auto held = std::make_shared<int>(0);
  std::weak_ptr<int> watch = held;
  ASSERT_TRUE(group.start("group-holder", "holder", [held = std::move(held)] {}));
  EXPECT_EQ(group.wait(5s, "a test"), 0u);
  EXPECT_TRUE(watch.expired());
}

TEST(SpawnForResult, HandsOverTheValueOrWhatWasThrown) {
  EXPECT_EQ(spawn_for_result("result-value", [] { return std::string("answer"); }).get(), "answer");
  auto thrown = spawn_for_result("result-throw", []() -> int { throw std::runtime_error("boom"); });
  EXPECT_THROW(thrown.get(), std::runtime_error);
  auto nothing = spawn_for_result("result-void", [] {});
  EXPECT_EQ(nothing.wait_for(5s), std::future_status::ready);
}

// Unlike std::async's, a dropped future leaves the job running instead of waiting for it.
TEST(SpawnForResult, ADroppedFutureDoesNotWaitForTheJob) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // A future that waited would return only once this releases the job.
  std::thread releaser([&release] {
    std::this_thread::sleep_for(2s);
    release.set_value();
  });
  const auto before = std::chrono::steady_clock::now();
  {
    auto dropped = spawn_for_result("result-drop", [released] { released.wait(); });
  }
  EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
  releaser.join();
}

}  // namespace
}  // namespace morvet
