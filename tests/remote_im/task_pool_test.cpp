// The bridge's task pool: one task of a chat at a time on a worker of its own, full queues refused at
// once, a throwing task that ends only itself, and a close that drops the queue and waits.
#include "remote_im/task_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace morvet {
namespace {

using std::chrono::seconds;

// Tasks wait here until the test opens it.
struct PoolGate {
  std::promise<void> open_promise;
  std::shared_future<void> opened = open_promise.get_future().share();
  std::atomic<bool> was_opened{false};
  void open() {
    if (!was_opened.exchange(true)) open_promise.set_value();
  }
};

// A pool lets its running tasks go when it goes: a test's tasks, which use the test's own objects, end
// first, whether the test ran to its end or stopped at a failed assertion.
struct PoolEnd {
  TaskPool& pool;
  std::vector<PoolGate*> gates;
  ~PoolEnd() {
    for (PoolGate* g : gates) g->open();
    pool.close();
    pool.wait_idle();
  }
};

bool wait_until(const std::function<bool()>& done) {
  for (int i = 0; i < 2000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

TEST(TaskPool, ABusyChatHoldsOneWorkerAndItsTasksRunInOrder) {
  PoolGate gate;
  std::mutex mu;
  std::vector<std::string> ran;
  std::atomic<int> inside_a{0};
  std::atomic<int> most_inside_a{0};
  std::promise<void> b_ran;
  auto note = [&](std::string what) {
    std::lock_guard<std::mutex> g(mu);
    ran.push_back(std::move(what));
  };
  TaskPool pool(2, 64, 40, "pool-test");
  const PoolEnd end{pool, {&gate}};
  for (int i = 0; i < 30; ++i) {
    ASSERT_EQ(pool.submit("a",
                          [&, i] {
                            most_inside_a = std::max(most_inside_a.load(), ++inside_a);
                            gate.opened.wait();
                            note("a" + std::to_string(i));
                            --inside_a;
                          }),
              TaskQueued::Yes);
  }
  // Chat "a" holds one worker however much it queued: "b" runs on the other at once.
  ASSERT_EQ(pool.submit("b", [&] { b_ran.set_value(); }), TaskQueued::Yes);
  EXPECT_EQ(b_ran.get_future().wait_for(seconds(10)), std::future_status::ready);
  gate.open();
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard<std::mutex> g(mu);
    return ran.size() == 30;
  }));
  EXPECT_EQ(most_inside_a.load(), 1);
  std::lock_guard<std::mutex> g(mu);
  for (int i = 0; i < 30; ++i) EXPECT_EQ(ran[static_cast<size_t>(i)], "a" + std::to_string(i));
}

TEST(TaskPool, FullQueuesAreRefusedAtOnceAndAThrowingTaskEndsOnlyItself) {
  PoolGate gate;
  std::atomic<int> ran{0};
  std::atomic<bool> held{false};
  TaskPool pool(1, 3, 2, "pool-test", 1, 0);
  const PoolEnd end{pool, {&gate}};
  ASSERT_EQ(pool.submit("t", [] { throw std::runtime_error("task failed"); }), TaskQueued::Yes);
  ASSERT_EQ(pool.submit("a",
                        [&] {
                          held = true;
                          gate.opened.wait();
                          ++ran;
                        }),
            TaskQueued::Yes);
  ASSERT_TRUE(wait_until([&] { return held.load(); }));
  // The chat holds two waiting tasks: a third is refused, other chats still fit until the whole is full.
  EXPECT_EQ(pool.submit("a", [&] { ++ran; }), TaskQueued::Yes);
  EXPECT_EQ(pool.submit("a", [&] { ++ran; }), TaskQueued::Yes);
  EXPECT_EQ(pool.submit("a", [&] { ++ran; }), TaskQueued::Full);
  EXPECT_EQ(pool.submit("b", [&] { ++ran; }), TaskQueued::Yes);
  EXPECT_EQ(pool.submit("c", [&] { ++ran; }), TaskQueued::Full);
  // The queue of tasks of no chat is apart from the chats' and has its own cap.
  EXPECT_EQ(pool.submit_reply([&] { ++ran; }), TaskQueued::Yes);
  EXPECT_EQ(pool.submit_reply([&] { ++ran; }), TaskQueued::Full);
  gate.open();
  EXPECT_TRUE(wait_until([&] { return ran.load() == 5; }));
}

// Replies never wait behind turns: with every worker held by a chat and the chats' backlog full, a task of
// no chat runs at once, and a keyed one submitted while its key waits is taken as that one.
TEST(TaskPool, TasksOfNoChatRunWhileTurnsHoldEveryWorkerAndFillTheBacklog) {
  PoolGate gate, reply_gate;
  std::atomic<int> held{0};
  std::atomic<int> replies{0};
  TaskPool pool(2, 4, 2, "pool-test", 64, 1);
  const PoolEnd end{pool, {&gate, &reply_gate}};
  for (const std::string chat : {"a", "b"}) {
    ASSERT_EQ(pool.submit(chat,
                          [&] {
                            ++held;
                            gate.opened.wait();
                          }),
              TaskQueued::Yes);
  }
  ASSERT_TRUE(wait_until([&] { return held.load() == 2; }));
  for (const std::string chat : {"a", "a", "b", "b"}) ASSERT_EQ(pool.submit(chat, [] {}), TaskQueued::Yes);
  ASSERT_EQ(pool.submit("c", [] {}), TaskQueued::Full);
  ASSERT_EQ(pool.submit_reply(
                [&] {
                  reply_gate.opened.wait();
                  ++replies;
                },
                "busy:c"),
            TaskQueued::Yes);
  // The one worker kept for such tasks is inside the first; the next two wait, the second of a key once.
  ASSERT_EQ(pool.submit_reply([&] { ++replies; }, "busy:d"), TaskQueued::Yes);
  ASSERT_EQ(pool.submit_reply([&] { ++replies; }, "busy:d"), TaskQueued::Yes);
  reply_gate.open();
  EXPECT_TRUE(wait_until([&] { return replies.load() == 2; })) << replies.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(replies.load(), 2);
  EXPECT_EQ(held.load(), 2);
  gate.open();
}

TEST(TaskPool, CloseDropsWhatWaitsAndWaitsForWhatRuns) {
  PoolGate gate;
  std::atomic<int> started{0};
  std::atomic<bool> running_ended{false};
  TaskPool pool(2, 64, 16, "pool-test");
  const PoolEnd end{pool, {&gate}};
  ASSERT_EQ(pool.submit("a",
                        [&] {
                          ++started;
                          gate.opened.wait();
                          running_ended = true;
                        }),
            TaskQueued::Yes);
  for (int i = 0; i < 5; ++i) ASSERT_EQ(pool.submit("a", [&] { ++started; }), TaskQueued::Yes);
  ASSERT_TRUE(wait_until([&] { return started.load() == 1; }));
  EXPECT_EQ(pool.drop_queued("a"), 5u);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(pool.submit("a", [&] { ++started; }), TaskQueued::Yes);
  EXPECT_EQ(pool.close(), 3u);
  EXPECT_EQ(pool.submit("b", [&] { ++started; }), TaskQueued::Closed);
  auto waited = std::async(std::launch::async, [&] { pool.wait_idle(); });
  EXPECT_EQ(waited.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  gate.open();
  EXPECT_EQ(waited.wait_for(seconds(10)), std::future_status::ready);
  EXPECT_TRUE(running_ended.load());
  EXPECT_EQ(started.load(), 1);
}

// The bounded wait of a stop: it gives up while a task runs on, and answers at once when none does.
TEST(TaskPool, ABoundedWaitGivesUpOnARunningTaskAndSeesThePoolIdleOnceItEnds) {
  PoolGate gate;
  std::atomic<bool> started{false};
  TaskPool pool(2, 64, 16, "pool-test");
  const PoolEnd end{pool, {&gate}};
  ASSERT_EQ(pool.submit("a",
                        [&] {
                          started = true;
                          gate.opened.wait();
                        }),
            TaskQueued::Yes);
  ASSERT_TRUE(wait_until([&] { return started.load(); }));
  (void)pool.close();
  EXPECT_FALSE(pool.wait_idle_for(std::chrono::milliseconds(100)));
  gate.open();
  EXPECT_TRUE(pool.wait_idle_for(seconds(30)));
}

// After a reload, the next run's pool holds a chat whose task still runs in the pool before, with no
// worker of its own, and takes it once that task ended; the other chats run at once. A close that keeps
// the replies lets the queued ones still run.
TEST(TaskPool, ANextPoolHoldsAChatUntilItsTaskBeforeEndsAndTheRepliesStillRun) {
  PoolGate gate;
  std::atomic<int> order{0};
  std::atomic<int> reply_ran{0}, other_ran{0}, held_ran{0};
  TaskPool before(2, 64, 16, "pool-before");
  const PoolEnd end_before{before, {&gate}};
  std::atomic<bool> began{false};
  ASSERT_EQ(before.submit("c",
                          [&] {
                            began = true;
                            gate.opened.wait();
                          }),
            TaskQueued::Yes);
  ASSERT_TRUE(wait_until([&] { return began.load(); }));
  // One worker only: a held chat that took it would keep the other chat waiting.
  TaskPool next(1, 64, 16, "pool-next");
  const PoolEnd end_next{next, {&gate}};
  before.hand_chats_to(next);
  ASSERT_EQ(before.submit_reply([&] { reply_ran = ++order; }), TaskQueued::Yes);
  EXPECT_EQ(before.close(true), 0u);
  ASSERT_EQ(next.submit("c", [&] { held_ran = ++order; }), TaskQueued::Yes);
  ASSERT_EQ(next.submit("d", [&] { other_ran = ++order; }), TaskQueued::Yes);
  EXPECT_TRUE(wait_until([&] { return other_ran.load() > 0 && reply_ran.load() > 0; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(held_ran.load(), 0) << "the chat's task began while its task before still ran";
  gate.open();
  EXPECT_TRUE(wait_until([&] { return held_ran.load() > 0; }));
}

// A pool that goes closes and waits for what runs on its workers, within its bound: the running task
// has ended when the destructor returns and the one waiting never begins; a task that hangs holds it
// no longer than the bound; and a pool let go by its own task does not wait for that task's worker.
TEST(TaskPool, APoolThatGoesWaitsForItsRunningTasksWithinItsBound) {
  auto gate = std::make_shared<PoolGate>();
  auto ended = std::make_shared<std::atomic<bool>>(false);
  auto queued_ran = std::make_shared<std::atomic<bool>>(false);
  auto began = std::make_shared<std::atomic<bool>>(false);
  {
    TaskPool pool(2, 64, 16, "pool-test");
    ASSERT_EQ(pool.submit("a",
                          [gate, ended, began] {
                            *began = true;
                            gate->opened.wait();
                            std::this_thread::sleep_for(std::chrono::milliseconds(200));
                            *ended = true;
                          }),
              TaskQueued::Yes);
    ASSERT_EQ(pool.submit("a", [queued_ran] { *queued_ran = true; }), TaskQueued::Yes);
    ASSERT_TRUE(wait_until([&] { return began->load(); }));
    gate->open();
  }
  EXPECT_TRUE(ended->load()) << "the pool went while its task still ran";
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(queued_ran->load());

  auto hang = std::make_shared<PoolGate>();
  auto hung = std::async(std::launch::async, [hang] {
    TaskPool pool(1, 64, 16, "pool-test");
    std::promise<void> began_hanging;
    (void)pool.submit("a", [hang, &began_hanging] {
      began_hanging.set_value();
      hang->opened.wait();
    });
    began_hanging.get_future().wait();
  });
  EXPECT_EQ(hung.wait_for(kTaskPoolEndWait + seconds(20)), std::future_status::ready)
      << "a hanging task held the pool's end past its bound";
  hang->open();

  // The task holds the last share of its pool; the destructor then runs on the task's own worker.
  struct Holder {
    std::promise<void> released;
    std::shared_ptr<TaskPool> pool;
    ~Holder() {
      pool.reset();
      released.set_value();
    }
  };
  auto holder = std::make_shared<Holder>();
  std::future<void> released = holder->released.get_future();
  holder->pool = std::make_shared<TaskPool>(1, 64, 16, "pool-test");
  TaskPool& own = *holder->pool;
  auto go = std::make_shared<PoolGate>();
  ASSERT_EQ(own.submit("a", [holder, go]() mutable { go->opened.wait(); }), TaskQueued::Yes);
  holder.reset();
  go->open();
  EXPECT_EQ(released.wait_for(kTaskPoolEndWait / 2), std::future_status::ready)
      << "the pool waited for the worker its own end runs on";
  released.wait();
}

}  // namespace
}  // namespace morvet
