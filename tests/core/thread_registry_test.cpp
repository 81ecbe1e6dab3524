// The thread registry: stop requests, the bounded wait and its let-go line, joins of ended threads.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <latch>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "core/thread_registry.hpp"
#include "support/temp_home.hpp"

namespace morvet {
namespace {

using namespace std::chrono_literals;

// Waits with a deadline for the registry to list no running thread.
bool wait_until_none_running(ThreadRegistry& r) {
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!r.running_names().empty()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

TEST(ThreadRegistry, StopEndsThreadsThatHonourTheirToken) {
  ThreadRegistry r;
  std::latch started(2);
  for (const char* name : {"honour-a", "honour-b"}) {
    ASSERT_TRUE(r.start(name, [&started](std::stop_token token) {
      started.count_down();
      std::mutex mu;
      std::condition_variable_any cv;
      std::unique_lock<std::mutex> g(mu);
      cv.wait(g, token, [] { return false; });
    }));
  }
  started.wait();
  EXPECT_EQ(r.running_names(), (std::vector<std::string>{"honour-a", "honour-b"}));
  test::LogCapture logs;
  EXPECT_EQ(r.stop_all(10s), 0u);
  EXPECT_TRUE(r.running_names().empty());
  EXPECT_EQ(r.held(), 0u);
  EXPECT_FALSE(logs.contains("let go"));
}

TEST(ThreadRegistry, ThreadThatNeverEndsIsLetGoWithItsName) {
  ThreadRegistry r;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> ended;
  std::future<void> ended_future = ended.get_future();
  ASSERT_TRUE(r.start("stubborn", [released, &ended] {
    released.wait();
    ended.set_value();
  }));
  test::LogCapture logs;
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(r.stop_all(100ms), 1u);
  EXPECT_GE(std::chrono::steady_clock::now() - before, 100ms);
  EXPECT_TRUE(logs.contains("background thread let go at exit thread=stubborn"))
      << ::testing::PrintToString(logs.messages());
  EXPECT_TRUE(r.running_names().empty());
  EXPECT_EQ(r.held(), 0u);
  // The thread let go runs on to its end, even past its registry's.
  release.set_value();
  EXPECT_EQ(ended_future.wait_for(5s), std::future_status::ready);
}

TEST(ThreadRegistry, EndedThreadsAreJoinedByTheNextStart) {
  ThreadRegistry r;
  ASSERT_TRUE(r.start("quick", [] {}));
  ASSERT_TRUE(wait_until_none_running(r));
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  ASSERT_TRUE(r.start("waiting", [released] { released.wait(); }));
  EXPECT_EQ(r.held(), 1u);
  release.set_value();
  EXPECT_EQ(r.stop_all(5s), 0u);
  EXPECT_EQ(r.held(), 0u);
}

// The job's captures are gone before the thread counts as ended.
TEST(ThreadRegistry, JobIsReleasedBeforeTheThreadEnds) {
  ThreadRegistry r;
  auto token = std::make_shared<int>(0);
  std::weak_ptr<int> watch = token;
  ASSERT_TRUE(r.start("holder", [token = std::move(token)] {}));
  EXPECT_EQ(r.stop_all(5s), 0u);
  EXPECT_TRUE(watch.expired());
}

TEST(ThreadRegistry, ThrowingJobIsLoggedAndLeavesNothing) {
  struct Case {
    const char* name;
    std::function<void()> job;
    const char* logged;
  };
  const Case cases[] = {
      {"throws-std", [] { throw std::runtime_error("boom"); },
       "background task panicked (caught) thread=throws-std panic=boom"},
      {"throws-int", [] { throw 7; }, "background task panicked (caught) thread=throws-int panic=unknown panic"},
  };
  for (const auto& c : cases) {
    ThreadRegistry r;
    test::LogCapture logs;
    ASSERT_TRUE(r.start(c.name, c.job));
    EXPECT_EQ(r.stop_all(5s), 0u) << c.name;
    EXPECT_EQ(r.held(), 0u) << c.name;
    EXPECT_TRUE(logs.contains(c.logged)) << ::testing::PrintToString(logs.messages());
  }
}

// A start while stop_all waits runs with its stop already requested, and stop_all waits for it too.
TEST(ThreadRegistry, StartDuringStopIsStoppedAndWaitedFor) {
  ThreadRegistry r;
  std::promise<bool> late_saw_stop;
  std::future<bool> late_result = late_saw_stop.get_future();
  ASSERT_TRUE(r.start("starter", [&r, &late_saw_stop](std::stop_token token) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock<std::mutex> g(mu);
    cv.wait(g, token, [] { return false; });
    (void)r.start("late", [&late_saw_stop](std::stop_token late) { late_saw_stop.set_value(late.stop_requested()); });
  }));
  EXPECT_EQ(r.stop_all(10s), 0u);
  ASSERT_EQ(late_result.wait_for(0s), std::future_status::ready);
  EXPECT_TRUE(late_result.get());
  EXPECT_EQ(r.held(), 0u);
  // Once the stop has returned, starts run as before.
  std::promise<bool> after;
  ASSERT_TRUE(r.start("after", [&after](std::stop_token t) { after.set_value(t.stop_requested()); }));
  EXPECT_FALSE(after.get_future().get());
  EXPECT_EQ(r.stop_all(5s), 0u);
}

// A job started without the token reaches it from where it runs; other threads get one never stopped.
TEST(ThreadRegistry, JobWithoutTokenReachesItsThreadsToken) {
  ThreadRegistry r;
  EXPECT_FALSE(this_thread_stop_token().stop_possible());
  std::promise<void> stopped;
  ASSERT_TRUE(r.start("deep-wait", [&stopped] {
    EXPECT_TRUE(sleep_unless_stopped(this_thread_stop_token(), std::chrono::hours(1)));
    stopped.set_value();
  }));
  EXPECT_EQ(r.stop_all(10s), 0u);
  EXPECT_EQ(stopped.get_future().wait_for(0s), std::future_status::ready);
}

TEST(ThreadRegistry, HandleJoinWaitsForTheJobAndJoinsItsThread) {
  ThreadRegistry r;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> done{false};
  auto h = r.start("joined", [released, &done] {
    released.wait();
    done = true;
  });
  ASSERT_TRUE(h);
  std::thread releaser([&release] {
    std::this_thread::sleep_for(50ms);
    release.set_value();
  });
  h->join();
  EXPECT_TRUE(done);
  EXPECT_FALSE(h->joinable());
  // The handle joined it: nothing is left for the registry to join.
  EXPECT_EQ(r.held(), 0u);
  releaser.join();
}

// An owner that joins a thread the exit let go still waits for its job, which may use what the owner holds.
TEST(ThreadRegistry, HandleJoinWaitsForAThreadTheStopLetGo) {
  ThreadRegistry r;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> done{false};
  auto h = r.start("let-go-joined", [released, &done] {
    released.wait();
    done = true;
  });
  ASSERT_TRUE(h);
  EXPECT_EQ(r.stop_all(20ms), 1u);
  std::thread releaser([&release] {
    std::this_thread::sleep_for(50ms);
    release.set_value();
  });
  h->join();
  EXPECT_TRUE(done);
  releaser.join();
}

// A job that ends up holding the last owner of its own handle (a connection freed on its own thread)
// gives the handle up instead of waiting for itself.
TEST(ThreadRegistry, AJobJoiningItsOwnHandleGivesItUp) {
  ThreadRegistry r;
  auto holder = std::make_shared<ThreadHandle>();
  std::promise<void> placed;
  std::shared_future<void> is_placed = placed.get_future().share();
  std::promise<void> joined;
  auto h = r.start("self-join", [holder, is_placed, &joined] {
    is_placed.wait();
    holder->join();
    joined.set_value();
  });
  ASSERT_TRUE(h);
  *holder = std::move(*h);
  placed.set_value();
  EXPECT_EQ(joined.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_EQ(r.stop_all(5s), 0u);
}

TEST(ThreadRegistry, HandleStopsOnlyItsOwnThread) {
  ThreadRegistry r;
  std::promise<void> a_stopped;
  std::atomic<bool> b_stopped{false};
  auto a = r.start("stop-a", [&a_stopped](std::stop_token t) {
    EXPECT_TRUE(sleep_unless_stopped(t, std::chrono::hours(1)));
    a_stopped.set_value();
  });
  auto b = r.start("stop-b", [&b_stopped](std::stop_token t) { b_stopped = sleep_unless_stopped(t, 200ms); });
  ASSERT_TRUE(a && b);
  a->request_stop();
  EXPECT_EQ(a_stopped.get_future().wait_for(5s), std::future_status::ready);
  b->join();
  EXPECT_FALSE(b_stopped);
  a->join();
}

TEST(ThreadRegistry, ThreadCarriesItsName) {
  ThreadRegistry r;
  std::promise<std::string> seen;
  ASSERT_TRUE(r.start("a-name-longer-than-fifteen", [&seen] {
    char buf[32] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    seen.set_value(buf);
  }));
  EXPECT_EQ(seen.get_future().get(), "a-name-longer-t");
  EXPECT_EQ(r.stop_all(5s), 0u);
}

}  // namespace
}  // namespace morvet
