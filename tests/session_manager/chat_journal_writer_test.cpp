// Each chat's journal writer: one chat's saves one at a time in the order handed over, two chats' apart.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "session_manager/chat_journal_writer.hpp"

namespace morvet {
namespace {

constexpr auto kBound = std::chrono::seconds(30);

// A command that holds its chat's writer until let go.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false;
  bool open = false;
  void hold() {
    std::unique_lock<std::mutex> g(mu);
    entered = true;
    cv.notify_all();
    cv.wait(g, [&] { return open; });
  }
  void wait_entered() {
    std::unique_lock<std::mutex> g(mu);
    cv.wait(g, [&] { return entered; });
  }
  void let_go() {
    std::lock_guard<std::mutex> g(mu);
    open = true;
    cv.notify_all();
  }
};

TEST(ChatJournalWriter, OneChatsCommandsRunOneAtATimeInTheOrderHandedOver) {
  ThreadGroup threads("test", "journal save");
  ChatJournalWriters writers(threads);
  Gate gate;
  std::vector<int> order;
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  ASSERT_TRUE(writers.submit("chat", [&] { gate.hold(); }));
  gate.wait_entered();
  std::shared_ptr<JournalTicket> last;
  // Handed over while the first still runs, from this thread: each after the one before.
  for (int i = 0; i < 50; ++i) {
    auto ticket = writers.submit("chat", [&, i] {
      if (running.fetch_add(1) != 0) overlapped = true;
      order.push_back(i);
      running.fetch_sub(1);
    });
    ASSERT_TRUE(ticket);
    last = *ticket;
  }
  EXPECT_EQ(writers.last_of("chat"), last);
  EXPECT_FALSE(last->done());
  gate.let_go();
  ASSERT_TRUE(last->wait_until(Clock::now() + kBound));
  EXPECT_FALSE(overlapped.load());
  ASSERT_EQ(order.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(order[i], i);
  threads.wait(kBound, "test end");
  // Its queue empty, the chat holds no place; its next command starts a sequence again.
  EXPECT_EQ(writers.last_of("chat"), nullptr);
  auto again = writers.submit("chat", [] {});
  ASSERT_TRUE(again);
  EXPECT_TRUE((*again)->wait_until(Clock::now() + kBound));
  threads.wait(kBound, "test end");
}

TEST(ChatJournalWriter, AChatHeldOnItsDiskHoldsNoOtherChatsSaves) {
  ThreadGroup threads("test", "journal save");
  ChatJournalWriters writers(threads);
  Gate gate;
  auto held = writers.submit("slow", [&] { gate.hold(); });
  ASSERT_TRUE(held);
  gate.wait_entered();
  auto behind = writers.submit("slow", [] {});
  bool other_ran = false;
  auto other = writers.submit("other", [&] { other_ran = true; });
  ASSERT_TRUE(behind && other);
  EXPECT_TRUE((*other)->wait_until(Clock::now() + kBound));
  EXPECT_TRUE(other_ran);
  // The held chat's next save stays behind its held one.
  EXPECT_FALSE((*behind)->done());
  gate.let_go();
  EXPECT_TRUE((*behind)->wait_until(Clock::now() + kBound));
  EXPECT_TRUE((*held)->done());
  threads.wait(kBound, "test end");
}

// A full queue: a command handed over from under a table lock is refused at once, never waited for there; once
// the queue has room it is taken again, and every command taken runs.
TEST(ChatJournalWriter, AFullQueueRefusesACommandThatMayNotWaitForRoom) {
  ThreadGroup threads("test", "journal save");
  ChatJournalWriters writers(threads);
  Gate gate;
  ASSERT_TRUE(writers.submit("chat", [&] { gate.hold(); }));
  gate.wait_entered();
  std::atomic<size_t> ran{0};
  // The last command's own ticket: once the gate opens the queue may drain, and the chat hold no place, before
  // the test looks again.
  std::shared_ptr<JournalTicket> last;
  for (size_t i = 0; i < ChatJournalWriters::kQueueCap; ++i) {
    auto ticket = writers.submit("chat", [&] { ++ran; });
    ASSERT_TRUE(ticket);
    last = *ticket;
  }
  const auto asked = Clock::now();
  EXPECT_FALSE(writers.submit_if_room("chat", [&] { ++ran; }));
  EXPECT_LT(Clock::now() - asked, std::chrono::seconds(1)) << "the refusal waited for room";
  // Another chat's queue is its own.
  auto other = writers.submit_if_room("other", [] {});
  ASSERT_TRUE(other);
  EXPECT_TRUE((*other)->wait_until(Clock::now() + kBound));
  gate.let_go();
  ASSERT_TRUE(last->wait_until(Clock::now() + kBound));
  auto again = writers.submit_if_room("chat", [&] { ++ran; });
  ASSERT_TRUE(again);
  EXPECT_TRUE((*again)->wait_until(Clock::now() + kBound));
  EXPECT_EQ(ran.load(), ChatJournalWriters::kQueueCap + 1);
  threads.wait(kBound, "test end");
}

}  // namespace
}  // namespace morvet
