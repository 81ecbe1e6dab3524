// The repeating timer, `every`: its pace, runs that never overlap, and a stop that waits for the run it stops.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "net/runtime.hpp"

namespace morvet::runtime {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// What the runs of one timer left: when each began and ended, and the most that ran at once.
struct RunLog {
  // Guards `runs`; the two counters are atomic and need no lock.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<Clock::time_point, Clock::time_point>> runs;
  std::atomic<int> in_flight{0};
  std::atomic<int> most_at_once{0};

  void run(std::chrono::milliseconds work) {
    const int now_running = ++in_flight;
    // Raises the maximum without a lock. A failed exchange reloads `seen`, and the loop ends once
    // the stored value is at least this run's: with 2 stored, a run that counted 1 writes nothing.
    for (int seen = most_at_once; seen < now_running && !most_at_once.compare_exchange_weak(seen, now_running);) {
    }
    const auto began = Clock::now();
    if (work.count() > 0) std::this_thread::sleep_for(work);  // a slow run, not a wait
    --in_flight;
    std::lock_guard<std::mutex> g(mu);
    runs.emplace_back(began, Clock::now());
    cv.notify_all();
  }

  // Returns false if the deadline passes first. More than `n` runs may be logged by the time the
  // caller goes on.
  bool wait_for_runs(size_t n, std::chrono::milliseconds deadline = 10s) {
    std::unique_lock<std::mutex> g(mu);
    return cv.wait_for(g, deadline, [&] { return runs.size() >= n; });
  }

  size_t count() {
    std::lock_guard<std::mutex> g(mu);
    return runs.size();
  }
};

TEST(Timer, RunsAtItsPeriodAfterTheFirstDelay) {
  RunLog log;
  const auto started = Clock::now();
  Timer timer = every(30ms, 60ms, [&] { log.run(0ms); });
  ASSERT_TRUE(log.wait_for_runs(4));
  // Stopping first lets the lines below read `runs` without the lock.
  timer.stop();
  EXPECT_GE(log.runs[0].first - started, 60ms);
  // The gap is measured from the end of one run to the start of the next. These are lower bounds,
  // so a slow machine does not fail them.
  for (size_t i = 1; i < log.runs.size(); ++i) EXPECT_GE(log.runs[i].first - log.runs[i - 1].second, 30ms) << i;
}

TEST(Timer, ASlowRunNeitherOverlapsTheNextNorIsMadeUpFor) {
  RunLog log;
  // Each run lasts 40 ms against a period of 1 ms, so overlapping runs would show at once.
  Timer timer = every(1ms, 0ms, [&] { log.run(40ms); });
  ASSERT_TRUE(log.wait_for_runs(4));
  timer.stop();
  EXPECT_EQ(log.most_at_once.load(), 1);
  for (size_t i = 1; i < log.runs.size(); ++i) EXPECT_GE(log.runs[i].first, log.runs[i - 1].second) << i;
}

TEST(Timer, StopWaitsForTheRunInProgressAndReleasesTheTask) {
  RunLog log;
  std::atomic<bool> stopping{false};
  std::atomic<bool> run_ended{false};
  auto sentinel = std::make_shared<int>(0);
  std::weak_ptr<int> task_alive = sentinel;
  // The task holds its own copy of the sentinel, so task_alive expires when the timer lets go of
  // the task.
  Timer timer = every(1ms, 0ms, [&, sentinel] {
    log.run(0ms);
    // The first run returns here; the second is already logged but stays in progress until
    // `stopping` is set.
    if (log.count() < 2) return;
    while (!stopping) std::this_thread::yield();
    std::this_thread::sleep_for(50ms);  // the work a stop must wait out
    run_ended = true;
  });
  sentinel.reset();
  ASSERT_TRUE(log.wait_for_runs(2));
  // Must come before stop(), which would otherwise wait for a run that spins forever.
  stopping = true;
  timer.stop();
  EXPECT_TRUE(run_ended.load());
  EXPECT_TRUE(task_alive.expired());
  const size_t at_stop = log.count();
  std::this_thread::sleep_for(30ms);  // thirty periods in which nothing may run
  EXPECT_EQ(log.count(), at_stop);
}

TEST(Timer, AStopFromInsideTheTaskEndsTheTimer) {
  RunLog log;
  Timer timer;
  std::atomic<bool> armed{false};
  std::atomic<bool> stopped_inside{false};
  auto sentinel = std::make_shared<int>(0);
  std::weak_ptr<int> task_alive = sentinel;
  timer = every(1ms, 0ms, [&, sentinel] {
    while (!armed) std::this_thread::yield();
    log.run(0ms);
    if (log.count() == 3) {
      // Called from the very run it would wait for, so it has to return without waiting;
      // stopped_inside shows that it did.
      timer.stop();
      stopped_inside = true;
    }
  });
  armed = true;
  sentinel.reset();
  ASSERT_TRUE(log.wait_for_runs(3));
  // The task can be released only after its last run returns, so the test polls, for 10 s at most.
  const auto deadline = Clock::now() + 10s;
  while (!(stopped_inside && task_alive.expired()) && Clock::now() < deadline) std::this_thread::yield();
  EXPECT_TRUE(stopped_inside.load());
  EXPECT_TRUE(task_alive.expired());
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(log.count(), 3u);
}

TEST(Timer, DestroyingTheHandleStopsTheTimer) {
  RunLog log;
  {
    Timer timer = every(1ms, 0ms, [&] { log.run(0ms); });
    ASSERT_TRUE(log.wait_for_runs(1));
  }
  // Read after the handle is gone; more than one run may have fitted in before that.
  const size_t at_stop = log.count();
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(log.count(), at_stop);
}

}  // namespace
}  // namespace morvet::runtime
