// The note of taken chat messages: a message whose ids are no UTF-8 text leaves the next one noted, and a
// message's word takes its note out where it is given.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <thread>

#include "core/json.hpp"
#include "core/locked_state.hpp"
#include "core/process_resets.hpp"
#include "remote_im/lock_ranks.hpp"
#include "remote_im/taken_notes.hpp"
#include "support/probes.hpp"
#include "support/temp_home.hpp"

namespace morvet {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class TakenNotesTest : public test::HomeTest {
 protected:
  fs::path file() const { return fs::path(home_.app_home()) / "taken.json"; }
  std::shared_ptr<TakenNotes> open() const {
    fs::create_directories(home_.app_home());
    return std::make_shared<TakenNotes>(file(), [](std::string_view t) { return t.starts_with("/"); });
  }
  static InboundMessage message(std::string chat) {
    InboundMessage m;
    m.channel = "telegram";
    m.instance_id = "tg1";
    m.message_id = "7";
    m.chat_id = std::move(chat);
    m.chat_type = "p2p";
    m.sender_id = "U1";
    m.text = "hello";
    m.mentioned = true;
    return m;
  }
  // The chats noted in the file now.
  std::vector<std::string> noted_chats() const {
    std::vector<std::string> chats;
    const Json j = Json::parse(test::read_file(file()), nullptr, false);
    if (!j.is_object() || !j.contains("messages")) return chats;
    for (const auto& [id, e] : j["messages"].items()) chats.push_back(e.value("chat", ""));
    return chats;
  }
};

// Noted on a thread of its own: a note that waits for ever fails the test instead of holding it. One in time
// is joined, so that neither the thread nor the notes it holds outlive the test.
TakenNote note_within(const std::shared_ptr<TakenNotes>& notes, const InboundMessage& m, bool* in_time) {
  auto done = std::make_shared<std::promise<TakenNote>>();
  auto got = done->get_future();
  std::thread noting([notes, m, done] { done->set_value(notes->note(m)); });
  *in_time = got.wait_for(10s) == std::future_status::ready;
  if (!*in_time) {
    noting.detach();  // the test fails: a note that never returns cannot be waited for
    return TakenNote{};
  }
  noting.join();
  return got.get();
}

TEST_F(TakenNotesTest, AChatIdThatIsNoUtf8IsRefusedOutLoudAndTheNextMessageIsNoted) {
  auto notes = open();
  bool in_time = false;
  const TakenNote bad = note_within(notes, message("chat-\xff\xfe"), &in_time);
  ASSERT_TRUE(in_time);
  EXPECT_EQ(bad.ticket, nullptr);
  const TakenNote next = note_within(notes, message("chat-2"), &in_time);
  ASSERT_TRUE(in_time) << "the note after a bad id waits for ever";
  ASSERT_NE(next.ticket, nullptr);
  EXPECT_EQ(noted_chats(), std::vector<std::string>{"chat-2"});
}

// The word given takes the note out at once, though copies of the message still hold its ticket; a
// message never answered keeps its note until its last copy goes.
TEST_F(TakenNotesTest, AnAnsweredMessageLeavesTheNoteWhileItsCopiesStillHoldIt) {
  auto notes = open();
  InboundMessage answered = message("chat-a"), waiting = message("chat-w");
  answered.note = notes->note(answered);
  waiting.note = notes->note(waiting);
  const InboundMessage copy = answered;
  answered.note.answered();
  EXPECT_EQ(noted_chats(), std::vector<std::string>{"chat-w"});
  answered = InboundMessage{};
  EXPECT_EQ(noted_chats(), std::vector<std::string>{"chat-w"});
  waiting = InboundMessage{};
  EXPECT_TRUE(noted_chats().empty());
}

// What the process before left comes back with its address whole, once.
TEST_F(TakenNotesTest, WhatTheProcessBeforeLeftComesBackOnceWithItsAddress) {
  fs::create_directories(home_.app_home());
  test::write_file(file(), Json{{"messages",
                                 {{"1-1-1",
                                   {{"channel", "line"},
                                    {"instance", "ln1"},
                                    {"message", "m9"},
                                    {"chat", "C1"},
                                    {"chat_type", "group"},
                                    {"sender", "U1"},
                                    {"mentioned", true},
                                    {"in_line", false},
                                    {"running", true}}}}}}
                               .dump());
  auto notes = open();
  auto left = notes->left_by_last_process();
  ASSERT_EQ(left.size(), 1u);
  const MessageAddress want{"line", "ln1", "m9", "C1", "group", "U1"};
  EXPECT_EQ(static_cast<const MessageAddress&>(left[0].message), want);
  EXPECT_TRUE(left[0].message.mentioned);
  EXPECT_TRUE(left[0].running);
  EXPECT_FALSE(left[0].in_line);
  EXPECT_TRUE(notes->left_by_last_process().empty());
  left.clear();
  EXPECT_TRUE(noted_chats().empty());
}

// A pile the process before left is let go in one step: the notes given to it go, the others stay.
TEST_F(TakenNotesTest, LettingGoOfWhatWasLeftTakesOutOnlyThoseNotes) {
  fs::create_directories(home_.app_home());
  Json messages = Json::object();
  for (const char* chat : {"C1", "C2", "C3"})
    messages[std::string("1-1-") + chat] = {{"channel", "line"}, {"instance", "ln1"}, {"chat", chat}};
  test::write_file(file(), Json{{"messages", messages}}.dump());
  auto notes = open();
  auto left = notes->left_by_last_process();
  ASSERT_EQ(left.size(), 3u);
  std::vector<InboundMessage> pile;
  for (auto& l : left)
    if (l.message.chat_id != "C2") pile.push_back(l.message);
  notes->let_go(pile);
  EXPECT_TRUE(pile.empty());
  EXPECT_EQ(noted_chats(), std::vector<std::string>{"C2"});
  left.clear();
  EXPECT_TRUE(noted_chats().empty());
}

// The process's end began (nothing is rewritten any more, as when the disk is too slow for the rewrite
// to land in time): a message whose word was given is known as answered at the next start, one let go
// without a word is still left to it. That start's first rewrite leaves only the unanswered one, and the
// list of settled notes beside the file empty.
TEST_F(TakenNotesTest, AWordGivenAfterTheLastRewriteIsKnownAtTheNextStartAndAnUnsaidOneIsStillLeft) {
  auto notes = open();
  InboundMessage said = message("chat-said"), unsaid = message("chat-unsaid");
  said.note = notes->note(said);
  unsaid.note = notes->note(unsaid);
  freeze_taken_notes();
  said.note.answered();
  said = InboundMessage{};
  unsaid = InboundMessage{};
  notes.reset();
  EXPECT_EQ(noted_chats().size(), 2u) << "a rewrite landed after the end began";
  reset_process_state();

  notes = open();
  auto left = notes->left_by_last_process();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].message.chat_id, "chat-unsaid");
  left[0].message.note.answered();
  left.clear();
  EXPECT_TRUE(noted_chats().empty());
  EXPECT_EQ(test::read_file(file().string() + ".settled"), "");
  notes.reset();
  EXPECT_TRUE(open()->left_by_last_process().empty());
}

// A crash inside an append to the list of settled notes cut its last line before its line break: the next
// word's id goes on a line of its own, so the next start knows both words as given and leaves only the
// message that had none.
TEST_F(TakenNotesTest, AWordListedAfterACutLineIsKnownAtTheNextStartWithTheCutOne) {
  auto notes = open();
  InboundMessage cut = message("chat-cut"), after = message("chat-after"), unsaid = message("chat-unsaid");
  cut.note = notes->note(cut);
  after.note = notes->note(after);
  unsaid.note = notes->note(unsaid);
  freeze_taken_notes();
  cut.note.answered();
  const fs::path list = file().string() + ".settled";
  std::string listed = test::read_file(list);
  ASSERT_TRUE(listed.ends_with("\n")) << listed;
  listed.pop_back();
  test::write_file(list, listed);
  after.note.answered();
  cut = after = unsaid = InboundMessage{};
  notes.reset();
  reset_process_state();

  notes = open();
  auto left = notes->left_by_last_process();
  ASSERT_EQ(left.size(), 1u) << test::read_file(list);
  EXPECT_EQ(left[0].message.chat_id, "chat-unsaid");
}

// The list of settled notes made a hard link of a user's file: the words and the note's rewrites go on,
// and the user's file keeps every byte (neither appended to nor emptied).
TEST_F(TakenNotesTest, AHardLinkAtTheSettledListLeavesTheUsersFileAsItIs) {
  const fs::path user_file = fs::path(home_.root()) / "notes.txt";
  const std::string users = "my notes\n";
  test::write_file(user_file, users);
  fs::create_directories(home_.app_home());
  fs::create_hard_link(user_file, file().string() + ".settled");
  auto notes = open();
  for (const char* chat : {"chat-1", "chat-2"}) {
    InboundMessage m = message(chat);
    m.note = notes->note(m);
    m.note.answered();
  }
  EXPECT_TRUE(noted_chats().empty());
  EXPECT_EQ(test::read_file(user_file), users);
}

// The note's two locks rank after every lock of the remote IM folder: a message noted, and its word given,
// by a turn that holds its engine's turns and its own control runs and leaves the thread holding only
// those.
TEST_F(TakenNotesTest, AMessageNotedAndAnsweredUnderATurnsLocksKeepsTheOrder) {
  auto notes = open();
  LockedState<int> turns(kEngineTurnsRank);
  RankedMutex control(kTurnControlRank);
  InboundMessage m = message("chat-turn");
  turns.with([&](int&) {
    std::lock_guard held(control);
    m.note = notes->note(m);
    EXPECT_EQ(highest_lock_rank_held().name, "turn control");
    m.note.answered();
    EXPECT_EQ(highest_lock_rank_held().name, "turn control");
  });
  EXPECT_EQ(highest_lock_rank_held().band, LockBand::None);
  EXPECT_TRUE(noted_chats().empty());
}

class TakenNotesDeathTest : public TakenNotesTest {};

// A word given while a lock of a later band is held takes the note's locks against the order: refused on
// the path itself, naming both, before it could wait on a thread that holds them the other way round.
TEST_F(TakenNotesDeathTest, AWordGivenUnderASessionTableLockAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto notes = open();
  LockedState<int> table(LockRank{LockBand::SessionTables, 1, "a session table"});
  InboundMessage m = message("chat-late");
  m.note = notes->note(m);
  EXPECT_DEATH(table.with([&](int&) { m.note.answered(); }),
               "against the lock order: settled notes list while a session table is held");
  EXPECT_DEATH(table.with([&](int&) { (void)notes->note(message("chat-under")); }),
               "against the lock order: taken notes while a session table is held");
}

}  // namespace
}  // namespace morvet
