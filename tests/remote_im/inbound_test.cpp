// The inbound queue between the connectors and the message pump, and the bridge's shutdown signal,
// driven from real threads.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "remote_im/inbound.hpp"

namespace morvet {
namespace {

// Exercises the bounded queue that carries messages from senders to one receiver, and the one-time
// shutdown signal. A queue hands out sender handles; receive yields messages in the order sent and
// ends empty when all handles are gone or the receiver has closed. The sleeps only give another
// thread time to block, and results are read after it is joined.
InboundMessage text_message(std::string text) {
  InboundMessage m;
  m.channel = "telegram";
  m.instance_id = "tg1";
  m.text = std::move(text);
  return m;
}

TEST(InboundQueue, DrainsInOrderOnceEverySenderIsGone) {
  auto queue = InboundQueue::create(4);
  {
    InboundSender a = queue->sender();
    // A copied handle counts as a sender of its own, so all three must go before the queue is
    // finished.
    InboundSender copy = a;
    InboundSender b = queue->sender();
    ASSERT_TRUE(a.send(text_message("1")));
    ASSERT_TRUE(b.send(text_message("2")));
    ASSERT_TRUE(copy.send(text_message("3")));
    EXPECT_FALSE(queue->senders_gone());
  }
  EXPECT_TRUE(queue->senders_gone());
  for (const char* want : {"1", "2", "3"}) {
    auto m = queue->receive();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->text, want);
  }
  // With the queue empty and no sender left, receive returns nothing instead of waiting forever.
  EXPECT_FALSE(queue->receive());
}

TEST(InboundQueue, AFullQueueHoldsTheSenderUntilTheReceiverTakesOne) {
  auto queue = InboundQueue::create(1);
  InboundSender s = queue->sender();
  ASSERT_TRUE(s.send(text_message("first")));
  std::atomic<bool> second_sent{false};
  std::thread t([&] {
    EXPECT_TRUE(s.send(text_message("second")));
    second_sent = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The queue holds one message, so the second send cannot return before the first is taken.
  EXPECT_FALSE(second_sent.load());
  EXPECT_EQ(queue->receive()->text, "first");
  t.join();
  EXPECT_TRUE(second_sent.load());
  EXPECT_EQ(queue->receive()->text, "second");
}

TEST(InboundQueue, ClosingTheReceiverReleasesABlockedSenderAndDropsTheRest) {
  auto queue = InboundQueue::create(1);
  InboundSender s = queue->sender();
  ASSERT_TRUE(s.send(text_message("queued")));
  // -1 stands for no result yet, apart from 0 for refused and 1 for sent.
  std::atomic<int> result{-1};
  std::thread t([&] { result = s.send(text_message("blocked")) ? 1 : 0; });
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  queue->close_receiver();
  t.join();
  EXPECT_EQ(result.load(), 0);
  EXPECT_FALSE(s.send(text_message("late")));
  // The message that was queued before the close is dropped, not delivered.
  EXPECT_FALSE(queue->receive());
  EXPECT_EQ(queue->size(), 0u);
}

TEST(InboundQueue, ReceiveForTimesOutWhileSendersLive) {
  auto queue = InboundQueue::create();
  InboundSender s = queue->sender();
  bool timed_out = false;
  EXPECT_FALSE(queue->receive_for(std::chrono::milliseconds(20), &timed_out));
  // The flag tells a timeout from the end of the queue, since both return nothing.
  EXPECT_TRUE(timed_out);
}

TEST(ShutdownSignal, WakesWaitersAndRunsCallbacksOnce) {
  ShutdownSignal signal;
  int calls = 0;
  // Adds 100 so that a removed callback that still ran would show in the total, which must be 1.
  std::size_t removed = signal.on_trigger([&] { calls += 100; });
  signal.on_trigger([&] { ++calls; });
  signal.remove_callback(removed);
  EXPECT_FALSE(signal.wait_for(std::chrono::milliseconds(10)));
  std::thread t([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    signal.trigger();
  });
  EXPECT_TRUE(signal.wait_for(std::chrono::seconds(5)));
  t.join();
  signal.trigger();
  EXPECT_EQ(calls, 1);
  int late = 0;
  // Registered after the trigger, it runs at once; otherwise a late subscriber would wait for a
  // signal already given.
  signal.on_trigger([&] { ++late; });
  EXPECT_EQ(late, 1);
  EXPECT_TRUE(signal.triggered());
}

}  // namespace
}  // namespace morvet
