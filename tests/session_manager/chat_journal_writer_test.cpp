// Each chat's journal writer: one chat's saves one at a time in the order handed over, two chats' apart, and the
// writes of other folders among them through the session manager's door.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "session_manager/chat_journal_writer.hpp"
#include "session_manager/core_access.hpp"
#include "session_manager/manager.hpp"
#include "session_manager/tables.hpp"
#include "stores/message_journal.hpp"
#include "stores/sessions_index.hpp"
#include "support/journal_rows.hpp"
#include "support/temp_home.hpp"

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

// What the commands ran, in the order they ran.
class RunOrder {
 public:
  void ran(std::string what) {
    std::lock_guard<std::mutex> g(mu_);
    order_.push_back(std::move(what));
  }
  std::vector<std::string> seen() const {
    std::lock_guard<std::mutex> g(mu_);
    return order_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> order_;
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

// A turn's end hands its saves over from under a table lock while the queue is full: each joins the queue's last
// place at once, never refused nor waited for there, and runs right after the commands queued before it and before
// one queued after it.
TEST(ChatJournalWriter, ACommandJoiningAFullQueuesLastPlaceRunsInItsTurn) {
  ThreadGroup threads("test", "journal save");
  ChatJournalWriters writers(threads);
  Gate gate;
  RunOrder runs;
  ASSERT_TRUE(writers.submit("chat", [&] { gate.hold(); }));
  gate.wait_entered();
  for (size_t i = 0; i < ChatJournalWriters::kQueueCap; ++i)
    ASSERT_TRUE(writers.submit("chat", [&] { runs.ran("queued before"); }));
  const auto asked = Clock::now();
  auto first = writers.submit_joining_last_place("chat", [&] { runs.ran("joined first"); });
  auto second = writers.submit_joining_last_place("chat", [&] { runs.ran("joined second"); });
  EXPECT_LT(Clock::now() - asked, std::chrono::seconds(1)) << "the join waited for room";
  ASSERT_TRUE(first && second) << "a command joining the full queue was refused";
  EXPECT_FALSE(writers.submit_if_room("chat", [&] { runs.ran("refused"); })) << "the queue had room past its cap";
  std::thread after([&] { EXPECT_TRUE(writers.submit("chat", [&] { runs.ran("queued after"); })); });
  gate.let_go();
  after.join();
  threads.wait(kBound * 2, "test end");
  EXPECT_TRUE((*first)->done() && (*second)->done());
  const std::vector<std::string> order = runs.seen();
  ASSERT_EQ(order.size(), ChatJournalWriters::kQueueCap + 3);
  EXPECT_EQ(order[ChatJournalWriters::kQueueCap - 1], "queued before");
  EXPECT_EQ(order[ChatJournalWriters::kQueueCap], "joined first");
  EXPECT_EQ(order[ChatJournalWriters::kQueueCap + 1], "joined second");
  EXPECT_EQ(order[ChatJournalWriters::kQueueCap + 2], "queued after");
}

// A command of the chat's own sequence hands over the one that follows it (a save's look, the next save) while
// the queue is full: neither kind of queueing waits for room only that sequence makes, and both run after the
// commands queued before them, in their order.
TEST(ChatJournalWriter, ACommandOfTheChatsOwnWriterFindsAPlaceInItsFullQueue) {
  ThreadGroup threads("test", "journal save");
  ChatJournalWriters writers(threads);
  Gate gate;
  RunOrder runs;
  std::shared_ptr<JournalTicket> waited, quick;
  Instant asked{}, answered{};
  ASSERT_TRUE(writers.submit("chat", [&] {
    gate.hold();
    asked = Clock::now();
    auto w = writers.submit("chat", [&] { runs.ran("waiting kind"); });
    auto q = writers.submit_if_room("chat", [&] { runs.ran("kind under a lock"); });
    answered = Clock::now();
    if (w) waited = *w;
    if (q) quick = *q;
  }));
  gate.wait_entered();
  std::shared_ptr<JournalTicket> last;
  for (size_t i = 0; i < ChatJournalWriters::kQueueCap; ++i) {
    auto ticket = writers.submit("chat", [&] { runs.ran("queued before"); });
    ASSERT_TRUE(ticket);
    last = *ticket;
  }
  gate.let_go();
  // Every command handed over has run once the sequence has ended.
  threads.wait(kBound * 2, "test end");
  EXPECT_LT(answered - asked, std::chrono::seconds(1)) << "the sequence waited for room in its own queue";
  ASSERT_TRUE(waited && quick) << "a command of the chat's own sequence was refused";
  EXPECT_TRUE(last->done() && quick->done());
  const std::vector<std::string> order = runs.seen();
  ASSERT_EQ(order.size(), ChatJournalWriters::kQueueCap + 2);
  EXPECT_EQ(order[ChatJournalWriters::kQueueCap - 1], "queued before");
  EXPECT_EQ(order[ChatJournalWriters::kQueueCap], "waiting kind");
  EXPECT_EQ(order[ChatJournalWriters::kQueueCap + 1], "kind under a lock");
}

class JournalDoor : public test::HomeTest {
 protected:
  static std::string new_chat() {
    auto rec = create_session_record(std::nullopt, std::string("Chat"), false);
    EXPECT_TRUE(rec);
    return rec ? rec->id : std::string();
  }
  static std::vector<std::string> contents(const std::string& chat) {
    std::vector<std::string> out;
    for (const auto& r : load_messages(chat)) out.push_back(r.content);
    return out;
  }
};

// A write another folder makes (the remote chat's pair, a media exchange, a reconcile) is one of the chat's writer's
// commands: it lands after the save handed over before it, however long that one's disk takes, and another chat's
// write meanwhile is not held by it.
TEST_F(JournalDoor, AnotherFoldersWriteLandsAfterTheChatsSaveBeforeItAndHoldsNoOtherChat) {
  auto m = std::make_shared<SessionManager>();
  const std::string held = new_chat();
  const std::string other = new_chat();
  Gate gate;
  ASSERT_TRUE(tables(test::core_of(*m)).journal_writers.submit(held, [&] {
    gate.hold();
    (void)upsert_message(held, test::journal_row("assistant", "the chat's own save"));
  }));
  gate.wait_entered();
  const ChatJournalDoor door = chat_journal_door(m);
  std::atomic<bool> returned{false};
  Status appended = fail("not run");
  std::thread outside([&] {
    appended = door.append(held, {test::journal_row("user", "from another folder")});
    returned = true;
  });
  EXPECT_TRUE(door.upsert(other, {test::journal_row("user", "another chat")}));
  EXPECT_EQ(contents(other), std::vector<std::string>{"another chat"});
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(returned.load()) << "the write did not wait for the chat's save before it";
  EXPECT_TRUE(contents(held).empty()) << "the write went past the chat's writer";
  gate.let_go();
  outside.join();
  EXPECT_TRUE(appended);
  EXPECT_EQ(contents(held), (std::vector<std::string>{"the chat's own save", "from another folder"}));
}

// Once the manager has ended no writer of the chat runs, and the door it made still writes, on its caller's thread.
TEST_F(JournalDoor, ADoorOutlivingItsManagerStillWrites) {
  const std::string chat = new_chat();
  auto m = std::make_shared<SessionManager>();
  const ChatJournalDoor door = chat_journal_door(m);
  m.reset();
  EXPECT_TRUE(door.update(chat, [](std::vector<ChatMessageStored>& rows) -> Result<bool> {
    rows.push_back(test::journal_row("user", "after the manager"));
    return true;
  }));
  EXPECT_EQ(contents(chat), std::vector<std::string>{"after the manager"});
}

}  // namespace
}  // namespace morvet
