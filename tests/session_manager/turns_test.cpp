// Sending, turn errors, the turn journal, stopping, interjecting and answers, on entries without an agent.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <thread>

#include "session_manager/agent_requests.hpp"
#include "session_manager/core_access.hpp"
#include "session_manager/events.hpp"
#include "session_manager/finish_turn.hpp"
#include "session_manager/host_image_step.hpp"
#include "session_manager/interjections.hpp"
#include "session_manager/lent_save.hpp"
#include "session_manager/lent_save_waits.hpp"
#include "session_manager/manager.hpp"
#include "session_manager/prompt_task.hpp"
#include "session_manager/stream_flush.hpp"
#include "session_manager/tables.hpp"
#include "session_manager/turn.hpp"
#include "session_manager/turn_end_saves.hpp"
#include "session_manager/turn_journal.hpp"
#include "session_manager/turn_rows.hpp"
#include "session_manager/turn_texts.hpp"
#include "session_manager/writer_look.hpp"
#include "stores/message_journal.hpp"
#include "stores/sessions_index.hpp"
#include "support/journal_rows.hpp"
#include "support/recording_emitter.hpp"
#include "support/temp_home.hpp"
#include "support/thread_waits.hpp"
#include "support/unguarded_tier.hpp"

namespace morvet {
namespace {

using test::ScopedEnv;

class Turns : public test::HomeTest {
 protected:
  void SetUp() override {
    auto rec = create_session_record(std::nullopt, std::string("Chat"), false);
    ASSERT_TRUE(rec);
    meta = *rec;
    SessionEntry e = new_session_entry(meta.id, "label-1", meta);
    e.state = SessionState::Ready;
    tables(test::core_of(*m)).live.with([&](auto& tier) { tier = std::move(e); });
  }
  SessionEntry& live() { return *test::unguarded(tables(test::core_of(*m)).live); }
  // A turn begun anew on the live chat, its first chunk streamed: the save that chunk lent.
  std::shared_ptr<LentSave> stream_first_chunk(const std::string& id, const std::string& text) {
    SessionEntry& e = live();
    reset_turn(e);
    e.turn.last_persisted.reset();
    e.state = SessionState::Streaming;
    e.turn.prompt_in_flight = true;
    std::shared_ptr<LentSave> lent;
    (void)apply_stream_chunk(e, app, false, id, text, false, &lent);
    return lent;
  }
  // A turn begun on `e`: its question saved, its prompt with the agent.
  static void begin_streaming_turn(SessionEntry& e) {
    ASSERT_TRUE(begin_turn(e, std::nullopt, "the question", "the question", std::nullopt));
    e.state = SessionState::Streaming;
    e.turn.prompt_in_flight = true;
  }
  // `text` streamed into the turn's message `id`: the save it lent, run here (none when it lent none).
  std::shared_ptr<LentSave> stream_and_save(SessionEntry& e, const std::string& id, const std::string& text) {
    std::shared_ptr<LentSave> lent;
    (void)apply_stream_chunk(e, app, false, id, text, false, &lent);
    if (lent) run_lent_save(*lent);
    return lent;
  }
  // The content the journal holds under `id` once it is `want`, or as it stands after 20 s ("" when none).
  std::string saved_once(const std::string& id, const std::string& want) {
    std::string saved;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      const auto rows = load_messages(meta.id);
      const auto row = std::find_if(rows.begin(), rows.end(), [&](const auto& r) { return r.id == id; });
      saved = row == rows.end() ? "" : row->content;
      if (saved == want) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return saved;
  }
  // The chat's writer waited on until it holds nothing of the chat.
  void drain_writer(const char* what = "") {
    ChatJournalWriters& writers = tables(test::core_of(*m)).journal_writers;
    for (auto last = writers.last_of(meta.id); last; last = writers.last_of(meta.id))
      ASSERT_TRUE(last->wait_until(Clock::now() + std::chrono::seconds(30))) << what;
  }
  // A read the agent reports done in the live chat's turn: its step row.
  void report_step(const char* id, const char* title) {
    apply_agent_event(test::core_of(m), app, "label-1", std::nullopt,
                      AcpEvent{AcpEvent::ToolCall{id, title, "read", "completed", {}}});
  }
  // Once the chat's writer has begun `save` (within 10 s).
  static void await_begun(LentSave& save) {
    const auto by = Clock::now() + std::chrono::seconds(10);
    for (;;) {
      {
        std::lock_guard<std::mutex> g(save.mu);
        if (save.began) return;
      }
      ASSERT_LT(Clock::now(), by) << "the writer never began the save";
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  // The chat's entry changed under its table lock, as the app changes it: the writer's thread looks at it too.
  void on_entry(const std::function<void(SessionEntry&)>& change) {
    ASSERT_TRUE(test::core_of(*m).with_session_entry(meta.id, [&](SessionEntry& e, SessionTier) { change(e); }));
  }
  // The chat's journal's lock held by another handle until `held` closes: a save waits in it, within the lock's wait.
  void hold_journal_lock(std::optional<ScopedFd>& held) {
    const auto journal = messages_path(meta.id);
    ASSERT_TRUE(journal);
    held.emplace(::open((journal->string() + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_GE(held->fd, 0);
    ASSERT_EQ(::flock(held->fd, LOCK_EX), 0);
  }
  // The journal's rows, each as "role:content".
  std::vector<std::string> saved_rows() {
    std::vector<std::string> saved;
    for (const auto& r : load_messages(meta.id)) saved.push_back(r.role + ":" + r.content);
    return saved;
  }
  void clear_journal() {
    ASSERT_TRUE(update_messages(meta.id, [](std::vector<ChatMessageStored>& all) -> Result<bool> {
      all.clear();
      return true;
    }));
  }

  ScopedEnv no_mock{"MORVET_GUI_ACP", std::nullopt};
  std::shared_ptr<SessionManager> m = std::make_shared<SessionManager>();
  std::shared_ptr<test::RecordingEmitter> rec = std::make_shared<test::RecordingEmitter>();
  AppHandle app = rec;
  SessionMeta meta;
};

TEST_F(Turns, SendRefusals) {
  EXPECT_EQ(m->send(app, {std::nullopt, "   ", std::nullopt, std::nullopt}).error(), "empty message");
  EXPECT_TRUE(rec->events().empty());

  live().turn.prompt_in_flight = true;
  EXPECT_EQ(m->send(app, {std::nullopt, "hi", std::nullopt, std::nullopt}).error(),
            "CONNECT_FAILED: chat " + meta.id + " is still running its previous turn");
  live().turn.prompt_in_flight = false;
  live().state = SessionState::Disconnected;
  EXPECT_EQ(m->send(app, {std::nullopt, "hi", std::nullopt, std::nullopt}).error(),
            "CONNECT_FAILED: chat " + meta.id + " is disconnected — reconnect and retry");
  EXPECT_TRUE(load_messages(meta.id).empty());

  tables(test::core_of(*m)).live.with([&](auto& tier) { tier.reset(); });
  EXPECT_EQ(m->send(app, {std::nullopt, "hi", std::nullopt, std::nullopt}).error(), "no active session");
}

TEST_F(Turns, SendWithoutClientRollsBackAndKeepsUserRow) {
  std::vector<MessageAttachmentStored> att = {{"/tmp/a.txt", "a.txt", false}, {"/tmp/b.txt", "b.txt", false}};
  auto r = m->send(app, {std::nullopt, "  do it  ", std::string(" shown \n@/tmp/a.txt"), att});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "ACP client missing");
  EXPECT_EQ(live().state, SessionState::Ready);
  EXPECT_FALSE(live().turn.streaming_message_id);
  EXPECT_FALSE(live().turn.prompt_in_flight);
  auto rows = load_messages(meta.id);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].role, "user");
  EXPECT_EQ(rows[0].content, "shown \n@/tmp/a.txt\n\n@/tmp/b.txt");
  EXPECT_EQ(rows[0].attachments->size(), 2u);
  EXPECT_GE(rec->named("session://state").size(), 2u);
}

TEST_F(Turns, BeginTurnAttachesPriorContextOnce) {
  for (int i = 0; i < 3; ++i) {
    ChatMessageStored row;
    row.id = "r" + std::to_string(i);
    row.role = i % 2 ? "assistant" : "user";
    row.content = "old " + std::to_string(i);
    ASSERT_TRUE(upsert_session_message(meta.id, row));
  }
  live().needs_prior_context = true;
  auto t = begin_turn(live(), std::nullopt, "next", "next", std::nullopt);
  ASSERT_TRUE(t);
  EXPECT_TRUE(t->prompt_text.starts_with("[Prior conversation context"));
  EXPECT_TRUE(t->prompt_text.ends_with("below.]\n\nnext"));
  EXPECT_FALSE(live().needs_prior_context);
  EXPECT_EQ(live().state, SessionState::Streaming);
  EXPECT_TRUE(live().submitted);

  EXPECT_EQ(begin_turn(live(), std::string("other"), "x", "x", std::nullopt).error(),
            "CONNECT_FAILED: chat other lost focus before send — retry");
}

TEST_F(Turns, PromptFailuresBecomeTurnErrors) {
  struct Case {
    std::string message;
    std::string summary;
  };
  const Case cases[] = {
      {"rpc timeout on session/prompt (id=7) after 600s idle (wall 610s); stderr: boom", "turn_timeout"},
      {"rpc channel closed while waiting for session/prompt (id=7)", "agent_disconnected"},
      {"\x1b[31mred\x1b[0m café 错误", "red café 错误"},
      {std::string(200, 'x'), std::string(160, 'x') + "…"},
      {"; stderr: only", ""},
  };
  for (const auto& c : cases) {
    rec->clear();
    live().state = SessionState::Streaming;
    live().turn.prompt_in_flight = true;
    live().turn.streaming_message_id = "msg-1";
    settle_prompt_outcome(test::core_of(*m), app, meta.id,
                          std::unexpected(SessionError{SessionErrorCode::AGENT_CRASHED, c.message}));
    auto ev = rec->named("session://turn_error");
    ASSERT_EQ(ev.size(), 1u) << c.message;
    EXPECT_EQ(ev[0].payload["message"], c.summary);
    std::string content = c.summary.empty() ? "**AGENT_CRASHED**" : "**AGENT_CRASHED**\n\n" + c.summary;
    EXPECT_EQ(ev[0].payload["content"], content);
    EXPECT_EQ(ev[0].payload["messageId"], "msg-1");
    EXPECT_EQ(live().state, SessionState::Disconnected);
    EXPECT_EQ(live().last_error->message, c.message);
    EXPECT_FALSE(live().turn.prompt_in_flight);
    auto rows = load_messages(meta.id);
    ASSERT_FALSE(rows.empty());
    EXPECT_TRUE(rows.back().isError);
    EXPECT_EQ(rows.back().content, content);
  }
  // A multi-byte character straddling byte 160 is cut before it.
  EXPECT_EQ(turn_error_summary(std::string(159, 'a') + "é" + std::string(50, 'b')), std::string(159, 'a') + "…");
}

// A prompt that fails after part of the answer streamed keeps that part: the error has a row of its own.
TEST_F(Turns, APromptFailureKeepsTheAnswerStreamedBeforeIt) {
  live().state = SessionState::Streaming;
  live().turn.prompt_in_flight = true;
  live().turn.streaming_message_id = "msg-1";
  live().turn.text = "the answer so far";
  settle_prompt_outcome(test::core_of(*m), app, meta.id,
                        std::unexpected(SessionError{SessionErrorCode::AGENT_CRASHED, "Agent stream closed (EOF)"}));
  const auto rows = load_messages(meta.id);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].id, "msg-1");
  EXPECT_EQ(rows[0].content, "the answer so far");
  EXPECT_FALSE(rows[0].isError);
  EXPECT_TRUE(rows[1].isError);
  EXPECT_NE(rows[1].id, "msg-1");
  const auto ev = rec->named("session://turn_error");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].payload["messageId"], rows[1].id);
}

TEST_F(Turns, PromptFailureAfterStopOrReportedFailureIsDropped) {
  live().turn.prompt_in_flight = true;  // state Ready: the user stopped the turn
  settle_prompt_outcome(test::core_of(*m), app, meta.id,
                        std::unexpected(SessionError{SessionErrorCode::AGENT_CRASHED, "x"}));
  EXPECT_TRUE(rec->named("session://turn_error").empty());
  EXPECT_EQ(live().state, SessionState::Ready);
  EXPECT_FALSE(live().turn.prompt_in_flight);

  live().state = SessionState::Streaming;
  live().provider_failure_reported = true;
  settle_prompt_outcome(test::core_of(*m), app, meta.id,
                        std::unexpected(SessionError{SessionErrorCode::AGENT_CRASHED, "x"}));
  EXPECT_TRUE(rec->named("session://turn_error").empty());
  EXPECT_EQ(live().state, SessionState::Streaming);
}

TEST_F(Turns, PromptSuccessWhileInFlightFinishesTurn) {
  test::LogCapture logs;
  live().state = SessionState::Streaming;
  live().turn.prompt_in_flight = true;
  live().turn.streaming_message_id = "m1";
  live().turn.text = "answer";
  settle_prompt_outcome(test::core_of(*m), app, meta.id, {});
  EXPECT_TRUE(logs.contains("prompt RPC Ok but prompt_in_flight still true — force-clear (#522)"));
  EXPECT_EQ(live().state, SessionState::Ready);
  EXPECT_FALSE(live().turn.deferred_completion);
  auto rows = load_messages(meta.id);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].content, "answer");
}

// The reply's thread of a turn that already ended through its events runs after the next turn began:
// the running turn is left as it is.
TEST_F(Turns, AnEndedTurnsPromptOutcomeLeavesTheNextTurnAlone) {
  live().state = SessionState::Streaming;
  live().turn.prompt_in_flight = true;
  live().turn.turn_id = "turn-2";
  settle_prompt_outcome(test::core_of(*m), app, meta.id, {}, std::string("turn-1"));
  settle_prompt_outcome(test::core_of(*m), app, meta.id,
                        std::unexpected(SessionError{SessionErrorCode::AGENT_CRASHED, "x"}), std::string("turn-1"));
  EXPECT_EQ(live().state, SessionState::Streaming);
  EXPECT_TRUE(live().turn.prompt_in_flight);
  EXPECT_TRUE(rec->named("session://turn_error").empty());
  settle_prompt_outcome(test::core_of(*m), app, meta.id, {}, std::string("turn-2"));
  EXPECT_EQ(live().state, SessionState::Ready);
}

TEST_F(Turns, PersistIsThrottled) {
  live().turn.streaming_message_id = "m1";
  live().turn.text = "a";
  persist_streaming_message(live(), false, false);
  live().turn.text = "ab";
  persist_streaming_message(live(), false, false);
  auto rows = load_messages(meta.id);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].content, "a");
  persist_streaming_message(live(), true, false);
  EXPECT_EQ(load_messages(meta.id)[0].content, "ab");
  EXPECT_FALSE(live().turn.last_persisted);

  SessionEntry empty = new_session_entry(meta.id, "l", meta);
  persist_streaming_message(empty, true, true);
  EXPECT_FALSE(empty.turn.streaming_message_id);
}

// A save while the answer streams is lent to the chat's writer: the chunks that come in meanwhile are kept
// beside it and saved by the next, and the turn's end writes after it, whether that save ended before the end
// came, ends while the end waits, or had not begun (then it is taken back and never written: its older text
// does not land over the end's).
TEST_F(Turns, ChunksThatComeWhileASaveIsLentAreSavedAfterIt) {
  enum class Lent { EndedFirst, EndsWhileTheEndWaits, NotBegunAtTheEnd };
  for (const Lent when : {Lent::EndedFirst, Lent::EndsWhileTheEndWaits, Lent::NotBegunAtTheEnd}) {
    SCOPED_TRACE(static_cast<int>(when));
    SessionEntry& e = live();
    std::shared_ptr<LentSave> lent = stream_first_chunk("m-lent", "a "), second;
    ASSERT_TRUE(lent) << "the first chunk's save was not lent";
    (void)apply_stream_chunk(e, app, false, std::string("m-lent"), "b ", false, &second);
    (void)apply_stream_chunk(e, app, true, std::string("m-lent"), "t", false, &second);
    EXPECT_FALSE(second) << "a second save was lent beside the first";
    EXPECT_EQ(turn_text_so_far(e), "a b ");
    std::thread writer;
    if (when == Lent::EndedFirst) run_lent_save(*lent);
    if (when == Lent::EndsWhileTheEndWaits) writer = std::thread([&] { run_lent_save(*lent); });
    const auto started = std::chrono::steady_clock::now();
    persist_streaming_message(e, true, false);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3))
        << "the end waited for a save that had not begun";
    if (writer.joinable()) writer.join();
    if (when == Lent::NotBegunAtTheEnd) run_lent_save(*lent);
    const auto rows = load_messages(meta.id);
    const auto row = std::find_if(rows.begin(), rows.end(), [](const auto& r) { return r.id == "m-lent"; });
    ASSERT_NE(row, rows.end());
    EXPECT_EQ(row->content, "a b ");
    EXPECT_EQ(row->thought.value_or(""), "t");
    EXPECT_EQ(std::count_if(rows.begin(), rows.end(), [](const auto& r) { return r.role == "assistant"; }), 1);
    clear_journal();
  }
}

// A message's end while the streaming save its chat lent has not begun: that save is taken back, and the writer,
// which still reaches it first, writes nothing of it; the end's save is lent in its place, not made under the
// entry's lock, with a row the chat kept unsaved before it. Beside them, an end after that save has ended lends the
// rest after it, as before. The journal holds each row once.
TEST_F(Turns, AMessagesEndIsLentInPlaceOfTheStreamingSaveItsChatLent) {
  struct Case {
    const char* what;
    bool ended_first;
    bool kept;
  };
  for (const Case& c :
       {Case{"the save before has ended", true, false}, Case{"the save before has not begun", false, false},
        Case{"not begun, a row kept before it", false, true}}) {
    SCOPED_TRACE(c.what);
    SessionEntry& e = live();
    std::vector<std::string> want;
    if (c.kept) {
      ChatMessageStored kept;
      kept.id = "kept-1";
      kept.role = "user";
      kept.content = "kept";
      kept.createdAt = journal_now();
      e.unsaved_rows.push_back(kept);
      want.push_back("kept");
    }
    want.push_back("a b");
    std::shared_ptr<LentSave> lent = stream_first_chunk("m-end", "a ");
    ASSERT_TRUE(lent);
    if (c.ended_first) run_lent_save(*lent);
    std::shared_ptr<LentSave> end;
    (void)apply_stream_chunk(e, app, false, std::string("m-end"), "b", true, &end);
    EXPECT_TRUE(end) << "the end's save was made under the entry's lock";
    EXPECT_EQ(load_messages(meta.id).size(), c.ended_first ? 1u : 0u) << "a save was made under the entry's lock";
    if (!c.ended_first) start_lent_save(test::core_of(*m), lent);
    if (end) start_lent_save(test::core_of(*m), end);
    EXPECT_EQ(saved_once("m-end", "a b"), "a b");
    ASSERT_TRUE(test::wait_for_threads_to_end("journal-save"));
    std::vector<std::string> saved;
    for (const auto& r : load_messages(meta.id)) saved.push_back(r.content);
    EXPECT_EQ(saved, want);
    EXPECT_TRUE(e.unsaved_rows.empty()) << "the kept row stayed the entry's after the end's save wrote it";
    e.unsaved_rows.clear();
    clear_journal();
  }
}

// Between the wait before a message's end (the chat had nothing lent) and the end's lend under the entry's lock, a
// follow-up's timer lends no streaming save: begun before the end took the lock, the end would wait for it there and
// write after it in place. The end's save is lent and writes the answer once; once it is lent, a next message's save
// is lent again. Beside it, with no wait before a message's end, the timer's save is lent as before.
TEST_F(Turns, NoStreamingSaveIsLentBetweenTheWaitBeforeAMessagesEndAndItsLend) {
  for (const bool end_comes : {true, false}) {
    SCOPED_TRACE(end_comes ? "after the wait before a message's end" : "with no wait before a message's end");
    SessionEntry& e = live();
    std::shared_ptr<LentSave> lent = stream_first_chunk("m-gap", "a "), none;
    ASSERT_TRUE(lent);
    run_lent_save(*lent);
    (void)apply_stream_chunk(e, app, false, std::string("m-gap"), "b", false, &none);
    ASSERT_FALSE(none) << "a save was lent within the interval after the one before";
    if (end_comes) await_saves_before_message_end(test::core_of(*m), meta.id);
    // The follow-up's timer, as it lends once its interval is past.
    std::shared_ptr<LentSave> timer = lend_streaming_save(e, true);
    EXPECT_EQ(bool(timer), !end_comes) << "the timer's save";
    if (timer) start_lent_save(test::core_of(*m), timer);
    if (end_comes) {
      std::shared_ptr<LentSave> end;
      (void)apply_stream_chunk(e, app, false, std::string("m-gap"), "", true, &end);
      ASSERT_TRUE(end) << "the end's save was made under the entry's lock";
      start_lent_save(test::core_of(*m), end);
    }
    EXPECT_EQ(saved_once("m-gap", "a b"), "a b");
    ASSERT_TRUE(test::wait_for_threads_to_end("journal-save"));
    if (end_comes) {
      take_back_lent_save(e);
      e.turn.streaming_message_id.reset();
      std::shared_ptr<LentSave> next;
      (void)apply_stream_chunk(e, app, false, std::string("m-next"), "c", false, &next);
      EXPECT_TRUE(next) << "the next message's saves still held off after its end was lent";
      if (next) run_lent_save(*next);
    }
    clear_journal();
  }
}

// A message's end that finds nothing of its answer to save (an interjection has just let the answer go with its
// rows, whose save a slow disk still holds) leaves that save to the writer: it neither waits for it under the
// entry's lock nor saves those rows again there. Beside it, an end whose answer went with a streaming save that has
// ended lends the answer's final save.
TEST_F(Turns, AMessagesEndWithNothingOfItsAnswerToSaveLeavesTheWritersSaveToIt) {
  SessionEntry& e = live();
  for (const bool interjected : {true, false}) {
    SCOPED_TRACE(interjected ? "the answer let go by an interjection" : "the answer's streaming save ended");
    begin_streaming_turn(e);
    std::shared_ptr<LentSave> lent = stream_and_save(e, "m-so-far", "so far");
    ASSERT_TRUE(lent);
    std::vector<std::string> want = {"user:the question", "assistant:so far"};
    if (interjected) {
      ChatMessageStored row = test::journal_row("user", "wait");
      row.marker = "interjection";
      auto appended = append_interjection(test::core_of(*m), e, app, row, meta.id, *e.turn.turn_id);
      ASSERT_TRUE(appended && *appended);
      lent = *appended;
      // Begun by the chat's writer, and held there by the disk.
      std::lock_guard<std::mutex> g(lent->mu);
      lent->began = true;
      want.push_back("user:wait");
    }
    std::shared_ptr<LentSave> end;
    (void)apply_stream_chunk(e, app, false, std::nullopt, "", true, &end);
    if (interjected) {
      EXPECT_FALSE(end);
      EXPECT_EQ(e.turn.lent, lent) << "the interjection's save was taken from the writer";
      std::lock_guard<std::mutex> g(lent->mu);
      EXPECT_FALSE(lent->taken_back) << "the end waited for the interjection's save and made it again";
      lent->began = false;
    } else {
      ASSERT_TRUE(end) << "the answer's final save was not lent";
      lent = end;
    }
    run_lent_save(*lent);
    take_back_lent_save(e);
    EXPECT_EQ(saved_rows(), want);
    e.turn = {};
    e.state = SessionState::Ready;
    clear_journal();
  }
}

// The chunks that came in while a lent save wrote are saved after it with no chunk after them: an answer
// whose last chunks all came during a slow save (its agent then thinks, or runs a tool) does not wait unsaved
// for its next chunk. So too when the entry's lock is held as the save ends, past the writer's wait for it: its look
// at the entry is made once the lock is let go, and the chat's commands queued meanwhile run while it waits, a queue
// with no room for the look again included. Beside it, a save with nothing come in meanwhile leaves the row as it wrote
// it.
TEST_F(Turns, ChunksThatCameWhileALentSaveWroteAreSavedAfterItUnasked) {
  struct Case {
    const char* what;
    bool more;  // chunks came while the save wrote
    bool held;  // the entry's lock held as the save ends, past the writer's wait for it
    bool full;  // the chat's writer's queue full behind the save
  };
  const Case cases[] = {
      {"chunks came meanwhile", true, false, false},
      {"chunks came meanwhile, the entry's lock held as the save ended", true, true, false},
      {"chunks came meanwhile, the entry's lock held as the save ended, the queue full", true, true, true},
      {"nothing came meanwhile", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SessionEntry& e = live();
    std::shared_ptr<LentSave> lent = stream_first_chunk("m-after", "a "), none;
    ASSERT_TRUE(lent);
    if (c.more) {
      (void)apply_stream_chunk(e, app, false, std::string("m-after"), "b ", false, &none);
      (void)apply_stream_chunk(e, app, false, std::string("m-after"), "c", false, &none);
      ASSERT_FALSE(none);
    }
    std::optional<ScopedFd> disk;
    if (c.held) hold_journal_lock(disk);
    if (HasFatalFailure()) return;
    start_lent_save(test::core_of(*m), lent);
    auto ran = std::make_shared<std::atomic<size_t>>(0);
    if (c.held) {
      await_begun(*lent);
      if (HasFatalFailure()) return;
      for (size_t i = 0; c.full && i < ChatJournalWriters::kQueueCap; ++i)
        ASSERT_TRUE(tables(test::core_of(*m)).journal_writers.submit(meta.id, [ran] { ++*ran; }));
      on_entry([&](SessionEntry&) {
        disk.reset();
        const auto by = Clock::now() + std::chrono::seconds(10);
        while (!lent->ended.load() && Clock::now() < by) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_TRUE(lent->ended.load()) << "the writer never ended the save";
        std::this_thread::sleep_for(kWriterLookWait * 4);
        const size_t queued = c.full ? ChatJournalWriters::kQueueCap : 0;
        while (*ran < queued && Clock::now() < by) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_EQ(*ran, queued) << "the writer's look waited on the writer for the entry's lock";
      });
    }
    const std::string want = c.more ? "a b c" : "a ";
    EXPECT_EQ(saved_once("m-after", want), want);
    ASSERT_TRUE(test::wait_for_threads_to_end("journal-save"));
    clear_journal();
  }
}

// The turn ends while all it streamed is lent to a save: it streamed an answer, so its end is no empty run.
TEST_F(Turns, ATurnWhoseAnswerIsAllLentIsNoEmptyRun) {
  SessionEntry& e = live();
  std::shared_ptr<LentSave> lent = stream_first_chunk("m-all", "the answer");
  ASSERT_TRUE(lent);
  e.turn.prompt_in_flight = false;
  e.turn.deferred_completion = "end_turn";
  const TurnFinish r = finish_turn(test::core_of(*m), e, app);
  EXPECT_TRUE(r.finished());
  EXPECT_NE(r.kind, TurnFinish::Kind::FinishedEmpty);
  run_lent_save(*lent);
  const auto rows = load_messages(meta.id);
  const auto row = std::find_if(rows.begin(), rows.end(), [](const auto& r) { return r.id == "m-all"; });
  ASSERT_NE(row, rows.end());
  EXPECT_EQ(row->content, "the answer");
  clear_journal();
}

// A turn dropped while its streaming save is lent but not begun: that save is never made, so the answer let go
// does not land in the journal after the rows that come next.
TEST_F(Turns, AnAnswerLetGoBeforeItsLentSaveBeganIsNeverWritten) {
  SessionEntry& e = live();
  std::shared_ptr<LentSave> lent = stream_first_chunk("m-old", "let go ");
  ASSERT_TRUE(lent);
  reset_turn(e);
  ChatMessageStored next;
  next.id = "u-next";
  next.role = "user";
  next.content = "next";
  next.createdAt = journal_now();
  ASSERT_TRUE(save_turn_row(e, next));
  run_lent_save(*lent);
  const auto rows = load_messages(meta.id);
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows.back().id, "u-next");
  EXPECT_EQ(std::count_if(rows.begin(), rows.end(), [](const auto& r) { return r.id == "m-old"; }), 0);
  clear_journal();
}

// A late outcome of a turn already ended comes while the running turn's streaming save is lent and not begun:
// the outcome takes that save back to save after it, finds the turn not its own and saves nothing. The answer
// is saved all the same, unasked (the next chunk may never come, nor the turn's end before a power cut).
// Beside it, the outcome of the running turn itself ends the turn with its answer saved.
TEST_F(Turns, AnAnswerTakenBackByALateOutcomeOfAnEndedTurnIsSavedAfterIt) {
  for (const bool stale : {true, false}) {
    SCOPED_TRACE(stale ? "the outcome of an ended turn" : "the running turn's outcome");
    std::shared_ptr<LentSave> lent = stream_first_chunk("m-late", "the answer in progress");
    ASSERT_TRUE(lent);
    live().turn.turn_id = "turn-now";
    (void)settle_prompt_outcome(test::core_of(*m), app, meta.id, {}, std::string(stale ? "turn-before" : "turn-now"));
    EXPECT_EQ(live().turn.prompt_in_flight, stale);
    EXPECT_EQ(saved_once("m-late", "the answer in progress"), "the answer in progress");
    ASSERT_TRUE(test::wait_for_threads_to_end("journal-save"));
    clear_journal();
  }
}

TEST_F(Turns, StreamMessageIdChoice) {
  SessionEntry& e = live();
  ensure_stream_message_id(e, false, std::nullopt);
  ASSERT_TRUE(e.turn.streaming_message_id);
  std::string own = *e.turn.streaming_message_id;
  ensure_stream_message_id(e, true, std::string("agent"));
  EXPECT_EQ(*e.turn.streaming_message_id, own);
  ensure_stream_message_id(e, false, std::string("agent"));
  EXPECT_EQ(*e.turn.streaming_message_id, "agent");
  e.turn.message_break_pending = true;
  ensure_stream_message_id(e, false, std::string("other"));
  EXPECT_EQ(*e.turn.streaming_message_id, "agent");
}

TEST_F(Turns, StopMidStreamJournalsPartialAndMarker) {
  live().state = SessionState::AwaitingPermission;
  live().turn.prompt_in_flight = true;
  live().turn.streaming_message_id = "m1";
  live().permission_request_id = 12;
  live().pending_permission_scope_key = "bash:/x";
  std::string text(250, 'w');
  live().turn.text = "\n\n" + text + "\n\n";
  auto snap = m->stop_turn(app, std::nullopt);
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->state, SessionState::Ready);
  auto rows = load_messages(meta.id);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].role, "assistant");
  EXPECT_EQ(rows[1].marker, std::optional<std::string>("turn_cancelled"));
  EXPECT_EQ(rows[1].content, "turn_cancelled|user_stop|partial:" + std::string(200, 'w'));
  auto marker = rec->named("session://turn_marker");
  ASSERT_EQ(marker.size(), 1u);
  EXPECT_EQ(marker[0].payload["content"], rows[1].content);
  EXPECT_EQ(marker[0].payload["reason"], "user_stop");
  // The open permission prompt is withdrawn with the stop.
  EXPECT_FALSE(live().permission_request_id);
  EXPECT_FALSE(live().pending_permission_scope_key);

  rec->clear();
  ASSERT_TRUE(m->stop_turn(app, std::nullopt));  // idle: no marker
  EXPECT_TRUE(rec->named("session://turn_marker").empty());
  EXPECT_EQ(m->stop_turn(app, std::string("nope")).error(), "no active session");
}

// A stop whose saves the journal does not take keeps the answer and the marker after it, in that order, tells
// the user, and saves both before the next question once the journal takes writes again.
TEST_F(Turns, AStopWhoseSavesFailKeepsTheAnswerThenItsMarker) {
  auto journal = messages_path(meta.id);
  ASSERT_TRUE(journal);
  const fs::path lock = journal->string() + ".lock";
  live().state = SessionState::Streaming;
  live().turn.prompt_in_flight = true;
  live().turn.streaming_message_id = "m1";
  live().turn.text = "half an answer";
  fs::create_directories(lock);
  ASSERT_TRUE(m->stop_turn(app, std::nullopt));
  std::vector<std::string> kept;
  for (const auto& r : live().unsaved_rows) kept.push_back(r.role + ":" + r.content);
  EXPECT_EQ(kept, (std::vector<std::string>{"assistant:half an answer",
                                            "tool:turn_cancelled|user_stop|partial:half an answer"}));
  EXPECT_EQ(rec->named("session://turn_error").size(), 1u);
  EXPECT_EQ(rec->named("session://turn_marker").size(), 1u);
  fs::remove(lock);
  ASSERT_TRUE(begin_turn(live(), std::nullopt, "again", "again", std::nullopt));
  std::vector<std::string> saved;
  for (const auto& r : load_messages(meta.id)) saved.push_back(r.role + ":" + r.content.substr(0, 14));
  EXPECT_EQ(saved, (std::vector<std::string>{"assistant:half an answer", "tool:turn_cancelled", "user:again"}));
  EXPECT_TRUE(live().unsaved_rows.empty());
}

TEST_F(Turns, InterjectRefusals) {
  EXPECT_EQ(m->interject(app, {"  ", std::nullopt, std::nullopt, std::nullopt}).error(), "empty interjection");
  EXPECT_EQ(m->interject(app, {"x", std::nullopt, std::nullopt, std::nullopt}).error(),
            "interjection requires a streaming turn");
  EXPECT_EQ(m->interject(app, {"x", std::nullopt, std::nullopt, std::string("zz")}).error(),
            "interjection: chat zz is not active");
  live().state = SessionState::Streaming;
  EXPECT_EQ(m->interject(app, {"x", std::nullopt, std::nullopt, std::nullopt}).error(),
            "interjection requires an active turn");
  live().turn.turn_id = "t1";
  EXPECT_EQ(m->interject(app, {"x", std::nullopt, std::nullopt, std::nullopt}).error(), "ACP client missing");
}

TEST_F(Turns, MockInterjectionJournalsWithoutAgent) {
  ScopedEnv mock("MORVET_GUI_ACP", "mock");
  live().state = SessionState::Streaming;
  live().turn.prompt_in_flight = true;
  live().turn.turn_id = "t1";
  live().turn.streaming_message_id = "m1";
  live().turn.text = "before";
  auto r = m->interject(app, {" more ", std::string("  "), std::nullopt, std::nullopt});
  ASSERT_TRUE(r) << r.error();
  auto rows = load_messages(meta.id);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].content, "before");
  EXPECT_EQ(rows[1].content, "more");
  EXPECT_EQ(rows[1].marker, std::optional<std::string>("interjection"));
  EXPECT_NE(*live().turn.streaming_message_id, "m1");
  EXPECT_TRUE(live().turn.message_break_pending);
  EXPECT_EQ(rec->named("session://interjection").size(), 1u);
}

TEST_F(Turns, PermissionOptionTable) {
  Json options = Json::parse(R"([
    {"optionId":"allow-once","kind":"allow_once","name":"Allow"},
    {"optionId":"Allow_Always_Cmd","kind":"allow_always","name":"Always"},
    {"optionId":"reject-once","kind":"reject_once","name":"Reject"}])");
  struct Case {
    std::string decision;
    std::optional<std::string> option;
    Json options;
    std::string tool;
    std::string wire;
  };
  const Case cases[] = {
      {"whatever", std::string(" allow-always-cmd "), options, "bash", "Allow_Always_Cmd"},
      {"deny", std::nullopt, options, "bash", "reject-once"},
      {"allow", std::nullopt, options, "bash", "allow-once"},
      {"allow_for_session", std::nullopt, options, "bash", "Allow_Always_Cmd"},
      {"allow_always", std::nullopt, Json::array(), "web_fetch", "allow-always-domain"},
      {"allow_always", std::nullopt, Json::array(), "edit", "always-allow"},
      {"weird", std::string(" custom "), options, "x", "custom"},
      {"weird", std::nullopt, Json::array(), "x", "reject-once"},
      {"allow_session", std::string("x"), Json(nullptr), "run_terminal_command", "allow-always-command"},
      {"allow_session", std::string("x"), Json(nullptr), "edit", "x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pick_permission_option(c.decision, c.option, c.options, c.tool), c.wire) << c.decision;
  }
}

TEST_F(Turns, PermissionAnswersOnlyForThePendingRequest) {
  live().state = SessionState::AwaitingPermission;
  live().permission_request_id = 5;
  live().pending_permission_scope_key = "bash:/work";

  PermissionAnswer wrong;
  wrong.rpc_id = 6;
  wrong.decision = "allow_for_session";
  wrong.scope_key = "bash:*";
  EXPECT_EQ(m->resolve_permission(app, wrong).error(), "permission request 6 is not pending for this chat");
  EXPECT_TRUE(live().session_grants.empty());
  EXPECT_EQ(live().state, SessionState::AwaitingPermission);

  PermissionAnswer always = wrong;
  always.rpc_id = 5;
  always.decision = "allow_always";
  EXPECT_EQ(m->resolve_permission(app, always).error(), "no agent process for this chat; permission request expired");
  EXPECT_TRUE(live().session_grants.empty());

  live().state = SessionState::AwaitingPermission;
  PermissionAnswer session = always;
  session.decision = "allow_for_session";
  EXPECT_EQ(m->resolve_permission(app, session).error(), "no agent process for this chat; permission request expired");
  // The grant is the key computed when the request arrived, not the caller's.
  EXPECT_EQ(live().session_grants, std::set<std::string>({"bash:/work"}));
  EXPECT_EQ(live().state, SessionState::Streaming);
  EXPECT_EQ(live().permission_request_id, 5u);

  tables(test::core_of(*m)).live.with([&](auto& tier) { tier.reset(); });
  EXPECT_EQ(m->resolve_permission(app, session).error(), "no session");
}

TEST_F(Turns, PlanAndQuestionAnswersNeedAPendingRequest) {
  EXPECT_EQ(m->resolve_plan(app, std::nullopt, std::nullopt, "yes", std::nullopt).error(), "no pending plan approval");
  EXPECT_EQ(m->resolve_ask_user(app, std::nullopt, std::nullopt, "accepted", std::nullopt).error(),
            "no pending ask_user_question");
  live().plan_request_id = 3;
  EXPECT_EQ(m->resolve_plan(app, std::nullopt, 4, "yes", std::nullopt).error(),
            "plan request 4 is not pending for this chat");
  EXPECT_EQ(live().plan_request_id, 3u);
  EXPECT_EQ(m->resolve_plan(app, std::nullopt, 3, "yes", std::nullopt).error(), "ACP client missing");
  EXPECT_FALSE(live().plan_request_id);
}

TEST_F(Turns, RecycleAllOnEmptyManager) {
  tables(test::core_of(*m)).live.with([&](auto& tier) { tier.reset(); });
  m->recycle_all_agents(app, "cli_upgrade");
  EXPECT_TRUE(rec->named("session://permissions_invalidated").empty());
  auto ev = rec->named("session://agents_recycled");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].payload.dump(), R"({"background":0,"killed":0,"parked":0,"prewarm":0,"reason":"cli_upgrade"})");
  EXPECT_EQ(rec->named("session://state").size(), 1u);
}

TEST_F(Turns, IndexRecordIsPatchedNotReplaced) {
  // A rename made by someone else meanwhile survives the turn's index writes; a deleted record stays deleted.
  ASSERT_TRUE(update_sessions_index([&](std::vector<SessionMeta>& rs) -> Result<bool> {
    for (auto& r : rs)
      if (r.id == meta.id) r.title = "Renamed";
    return true;
  }));
  live().turn.streaming_message_id = "m1";
  live().turn.text = "x";
  persist_streaming_message(live(), true, false);
  bool found = false;
  for (auto& r : load_sessions_index()) found = found || (r.id == meta.id && r.title == "Renamed");
  EXPECT_TRUE(found);
  ASSERT_TRUE(update_sessions_index([&](std::vector<SessionMeta>& rs) -> Result<bool> {
    std::erase_if(rs, [&](const SessionMeta& r) { return r.id == meta.id; });
    return true;
  }));
  persist_streaming_message(live(), true, false);
  for (auto& r : load_sessions_index()) EXPECT_NE(r.id, meta.id);
}

// The journal takes no write when the user sends: their message is kept, before the answer, and both are
// saved in that order once it takes writes again; the error is shown until nothing is left unsaved.
TEST_F(Turns, APromptWhoseSaveFailsIsKeptAndSavedBeforeItsAnswer) {
  auto journal = messages_path(meta.id);
  ASSERT_TRUE(journal);
  // The journal's lock cannot be opened, so every save fails (also for root).
  const fs::path lock = journal->string() + ".lock";
  struct Case {
    const char* what;
    bool mended_before_answer;
  };
  for (const Case c : {Case{"mended before the answer's end", true}, Case{"mended at the next turn", false}}) {
    ASSERT_TRUE(save_messages(meta.id, {}));
    rec->clear();
    live().unsaved_rows.clear();
    live().save_error.reset();
    live().pending_save_error.reset();
    live().last_error.reset();
    fs::create_directories(lock);
    ASSERT_TRUE(begin_turn(live(), std::nullopt, "the question", "the question", std::nullopt));
    ASSERT_EQ(live().unsaved_rows.size(), 1u) << c.what;
    EXPECT_EQ(live().unsaved_rows[0].content, "the question");
    if (c.mended_before_answer) fs::remove(lock);
    live().turn.text = "the answer";
    persist_streaming_message(live(), true, false);
    report_unsaved_answer(live(), app);
    if (!c.mended_before_answer) {
      EXPECT_TRUE(load_messages(meta.id).empty()) << c.what;
      ASSERT_EQ(rec->named("session://turn_error").size(), 1u) << c.what;
      ASSERT_TRUE(live().last_error) << c.what;
      EXPECT_NE(live().last_error->message.find("could not be saved"), std::string::npos);
      // Still failing at the next message: the error stays.
      live().turn = {};
      live().state = SessionState::Ready;
      ASSERT_TRUE(begin_turn(live(), std::nullopt, "again", "again", std::nullopt));
      EXPECT_TRUE(live().last_error) << c.what;
      EXPECT_EQ(live().unsaved_rows.size(), 3u) << c.what;
      fs::remove(lock);
      live().turn.text = "second answer";
      persist_streaming_message(live(), true, false);
    }
    const std::vector<std::string> want = c.mended_before_answer
                                              ? std::vector<std::string>{"user:the question", "assistant:the answer"}
                                              : std::vector<std::string>{"user:the question", "assistant:the answer",
                                                                         "user:again", "assistant:second answer"};
    EXPECT_EQ(saved_rows(), want) << c.what;
    EXPECT_TRUE(live().unsaved_rows.empty()) << c.what;
    EXPECT_FALSE(live().last_error) << c.what;
    if (c.mended_before_answer) {
      EXPECT_TRUE(rec->named("session://turn_error").empty()) << c.what;
    }
    live().turn = {};
    live().state = SessionState::Ready;
  }
}

// The image describer of a text-only main model, for the vision step.
struct OneImageDescriber : HostImageDescriber {
  bool main_model_is_text_only() override { return true; }
  std::vector<std::string> extract_prompt_image_paths(const std::string&) override { return {"/tmp/a.png"}; }
  ImageDescription describe_prompt_images(const Progress*, const std::string&) override {
    return {"described", "a cat", true};
  }
};

// A step row of a turn (a tool call's, the image step's, the compaction marker) that the journal does not
// take is kept after the user's message, saved before the answer once it takes writes again, and its
// error is shown until nothing is left unsaved; a step changed while kept is saved changed.
TEST_F(Turns, AStepWhoseSaveFailsIsKeptInItsTurnsOrder) {
  auto journal = messages_path(meta.id);
  ASSERT_TRUE(journal);
  const fs::path lock = journal->string() + ".lock";
  auto tool = [&](const char* status, const char* title) {
    apply_agent_event(test::core_of(m), app, "label-1", std::nullopt,
                      AcpEvent{AcpEvent::ToolCall{"t1", title, "read", status, {}}});
  };
  struct Case {
    const char* what;
    bool background;
    std::function<void()> step;
    std::vector<std::string> saved_as;  // the step's rows as the journal ends up holding them
  };
  const Case cases[] = {
      {"tool step", false, [&] { tool("completed", "Read"); }, {"tool:tool_step|completed|read|Read"}},
      {"tool step changed while kept",
       false,
       [&] {
         tool("completed", "Read");
         tool("completed", "Read /work/a.txt");
       },
       {"tool:tool_step|completed|read|Read /work/a.txt"}},
      {"background tool step", true, [&] { tool("failed", "Read"); }, {"tool:tool_step|failed|read|Read"}},
      {"compaction marker",
       false,
       [&] {
         apply_agent_event(test::core_of(m), app, "label-1", std::nullopt,
                           AcpEvent{AcpEvent::Compaction{100, 10, "auto", {}, {}}});
       },
       {"tool:"}},
      {"vision step",
       false,
       [&] {
         std::string prompt = "look";
         run_host_image_step(test::core_of(*m), app, meta.id, live().turn.turn_id.value_or(""),
                             std::make_shared<OneImageDescriber>(), false, prompt);
       },
       {"tool:tool_step|completed|vision|Recognizing image\na cat"}},
      {"interjection",
       false,
       [&] {
         live().turn.text = "so far";
         ChatMessageStored row;
         row.id = "i1";
         row.role = "user";
         row.content = "wait";
         row.marker = "interjection";
         auto appended = append_interjection(test::core_of(*m), live(), app, row, meta.id, *live().turn.turn_id);
         ASSERT_TRUE(appended);
         // Started on the chat's writer, as the interjection's act starts it.
         start_lent_save(test::core_of(*m), *appended);
       },
       {"assistant:so far", "user:wait"}},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(save_messages(meta.id, {}));
    rec->clear();
    fs::create_directories(lock);
    ASSERT_TRUE(begin_turn(live(), std::nullopt, "the question", "the question", std::nullopt));
    if (c.background) {
      test::unguarded(tables(test::core_of(*m)).background).emplace(meta.id, std::move(live()));
      tables(test::core_of(*m)).live.with([&](auto& tier) { tier.reset(); });
    }
    c.step();
    // A step lent to the chat's writer (the kept rows with it) has been taken back once the writer holds nothing of
    // the chat.
    drain_writer(c.what);
    if (HasFatalFailure()) return;
    SessionEntry& e = c.background ? test::unguarded(tables(test::core_of(*m)).background).at(meta.id) : live();
    ASSERT_EQ(e.unsaved_rows.size(), 1 + c.saved_as.size()) << c.what;
    // Shown at the turn's end (the background turn has not ended: its step waits for that too).
    EXPECT_TRUE(rec->named("session://turn_error").empty()) << c.what;
    e.turn.text = "the answer";
    persist_streaming_message(e, true, false);
    report_unsaved_answer(e, app);
    EXPECT_EQ(rec->named("session://turn_error").size(), 1u) << c.what;
    ASSERT_TRUE(e.last_error) << c.what;
    fs::remove(lock);
    e.turn = {};
    e.state = SessionState::Ready;
    ASSERT_TRUE(begin_turn(e, std::nullopt, "again", "again", std::nullopt));
    std::vector<std::string> saved;
    for (const auto& r : load_messages(meta.id)) {
      saved.push_back(r.role + ":" + (r.marker == "context_compact" ? std::string() : r.content));
    }
    std::vector<std::string> want{"user:the question"};
    want.insert(want.end(), c.saved_as.begin(), c.saved_as.end());
    want.insert(want.end(), {"assistant:the answer", "user:again"});
    EXPECT_EQ(saved, want) << c.what;
    EXPECT_TRUE(e.unsaved_rows.empty()) << c.what;
    EXPECT_FALSE(e.last_error) << c.what;
    if (c.background) {
      tables(test::core_of(*m)).live.with([&](auto& tier) { tier = std::move(e); });
      tables(test::core_of(*m)).background.with([&](auto& tier) { tier.clear(); });
    }
    live().turn = {};
    live().state = SessionState::Ready;
  }
}

// An emitter that lets the test act on an event the moment it is shown, as the user would.
struct ActingEmitter : test::RecordingEmitter {
  std::function<void(std::string_view, const Json&)> on_shown;
  void emit(std::string_view event, const Json& payload, std::optional<std::string> window) override {
    RecordingEmitter::emit(event, payload, std::move(window));
    if (on_shown) on_shown(event, payload);
  }
};

// The user interjects the moment a step's end is shown: the journal keeps the order they saw, the step before the
// interjection, for a tool call's step and the image step alike.
TEST_F(Turns, AnInterjectionOnSeeingAStepsEndLandsAfterIt) {
  struct Case {
    const char* what;
    std::function<void(const AppHandle&)> step;
    std::string saved_as;
  };
  const Case cases[] = {
      {"tool step",
       [&](const AppHandle& shown) {
         apply_agent_event(test::core_of(m), shown, "label-1", std::nullopt,
                           AcpEvent{AcpEvent::ToolCall{"t1", "Read", "read", "completed", {}}});
       },
       "tool:tool_step|completed|read|Read"},
      {"vision step",
       [&](const AppHandle& shown) {
         std::string prompt = "look";
         run_host_image_step(test::core_of(*m), shown, meta.id, *live().turn.turn_id,
                             std::make_shared<OneImageDescriber>(), false, prompt);
       },
       "tool:tool_step|completed|vision|Recognizing image\na cat"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(save_messages(meta.id, {}));
    ASSERT_TRUE(begin_turn(live(), std::nullopt, "the question", "the question", std::nullopt));
    auto acting = std::make_shared<ActingEmitter>();
    bool interjected = false;
    acting->on_shown = [&](std::string_view event, const Json& payload) {
      if (event != "session://tool" || payload.value("status", "") != "completed" || interjected) return;
      interjected = true;
      ChatMessageStored row = test::journal_row("user", "wait");
      row.marker = "interjection";
      std::shared_ptr<LentSave> save;
      SessionCore& core = test::core_of(*m);
      (void)core.with_session_entry(meta.id, [&](SessionEntry& e, SessionTier) {
        auto lent = append_interjection(core, e, app, row, meta.id, *e.turn.turn_id);
        ASSERT_TRUE(lent) << lent.error();
        save = *lent;
      });
      start_lent_save(core, std::move(save));
    };
    c.step(acting);
    ASSERT_TRUE(interjected) << c.what;
    drain_writer(c.what);
    if (HasFatalFailure()) return;
    EXPECT_EQ(saved_rows(), (std::vector<std::string>{"user:the question", c.saved_as, "user:wait"})) << c.what;
    live().turn = {};
    live().state = SessionState::Ready;
  }
}

// The user stops the turn the moment an event of it is shown, before the event has been taken into the turn (a tool
// call's picture, before its step; the notice that the provider's retries are spent, before the turn fails): the
// stopped turn's journal ends with its marker, nothing of the event after it, and the chat is not failed. Without the
// stop the event is the turn's.
TEST_F(Turns, AnEventWhoseTurnIsStoppedWhileItIsShownStaysOutOfIt) {
  const std::string q = "user:the question", a = "assistant:the answer",
                    stop = "tool:turn_cancelled|user_stop|partial:the answer";
  const auto picture = [] {
    AcpEvent::ToolCall call{"t1", "Draw", "other", "completed", {}};
    call.update = Json{{"rawOutput", {{"path", "https://example.com/cat.png"}}}};
    return AcpEvent{std::move(call)};
  };
  const auto retries_spent = [] { return AcpEvent{AcpEvent::RetryState{"overloaded", "exhausted", 3, 3}}; };
  struct Case {
    const char* what;
    std::function<AcpEvent()> event;
    const char* shown;
    bool stop;
    std::vector<std::string> saved;
    bool failed;
  };
  const Case cases[] = {
      {"a picture, stopped as shown", picture, "session://generated_image", true, {q, a, stop}, false},
      {"a picture, not stopped",
       picture,
       "session://generated_image",
       false,
       {q, a, "tool:tool_step|completed|other|Draw\nhttps://example.com/cat.png"},
       false},
      {"retries spent, stopped as shown", retries_spent, "session://retry", true, {q, a, stop}, false},
      {"retries spent, not stopped",
       retries_spent,
       "session://retry",
       false,
       {q, a, "assistant:**NETWORK_PROVIDER**\n\nProvider request failed after 3 attempts (budget 3): overloaded"},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(save_messages(meta.id, {}));
    on_entry([&](SessionEntry& e) {
      begin_streaming_turn(e);
      if (stream_and_save(e, "m-1", "the answer")) take_back_lent_save(e);
    });
    auto acting = std::make_shared<ActingEmitter>();
    acting->on_shown = [&](std::string_view event, const Json&) {
      if (event == c.shown && c.stop) {
        ASSERT_TRUE(m->stop_turn(app, std::nullopt));
      }
    };
    apply_agent_event(test::core_of(m), acting, "label-1", std::nullopt, c.event());
    ASSERT_FALSE(acting->named(c.shown).empty());
    if (c.stop) {
      EXPECT_TRUE(acting->named("session://tool").empty()) << "a tool card shown after the stop's marker";
    }
    drain_writer();
    EXPECT_EQ(saved_rows(), c.saved);
    on_entry([&](SessionEntry& e) {
      EXPECT_EQ(e.last_error.has_value(), c.failed);
      e.turn = {};
      e.state = SessionState::Ready;
      e.stopped_prompt.reset();
      e.provider_failure_reported = false;
      e.last_error.reset();
    });
  }
}

// The answer streamed before a step is saved before it, as the user saw them: a save of the answer not begun when the
// step comes is waited for by an act's wait (here an interjection's), not taken back, and an act that does not wait
// saves it before the step; an answer taken back before the step, or streamed while another save was under way, is
// lent before it. A step before any answer, and an answer whose row the journal holds, keep their places.
TEST_F(Turns, TheAnswerStreamedBeforeAStepIsSavedBeforeIt) {
  SessionCore& core = test::core_of(*m);
  ChatJournalWriters& writers = tables(core).journal_writers;
  auto chunk = [&](const char* text) {
    std::shared_ptr<LentSave> lent;
    on_entry([&](SessionEntry& e) { (void)apply_stream_chunk(e, app, false, "m-1", text, false, &lent); });
    return lent;
  };
  auto step = [&](const char* id = "t1", const char* title = "Read") {
    apply_agent_event(test::core_of(m), app, "label-1", std::nullopt,
                      AcpEvent{AcpEvent::ToolCall{id, title, "read", "completed", {}}});
  };
  // The chat's writer held by another thread until a moment after the act has begun: a save started before waits
  // there, not begun.
  struct HeldWriter {
    std::promise<void> act_begins;
    bool told = false;
    std::thread holder;
    void act_begun() {
      if (!std::exchange(told, true)) act_begins.set_value();
    }
    ~HeldWriter() {
      act_begun();
      if (holder.joinable()) holder.join();
    }
  };
  std::optional<HeldWriter> held;
  auto hold_writer = [&] {
    auto gate = std::make_shared<std::promise<void>>();
    ASSERT_TRUE(writers.submit(meta.id, [open = gate->get_future().share()] { open.wait(); }));
    held.emplace();
    held->holder = std::thread([gate, begins = held->act_begins.get_future()] {
      begins.wait();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      gate->set_value();
    });
  };
  const std::string q = "user:the question", a = "assistant:the answer", t = "tool:tool_step|completed|read|Read",
                    w = "user:wait";
  struct Case {
    const char* what;
    std::function<void()> before_act;
    std::vector<std::string> saved;
    bool act_waits = true;
  };
  std::shared_ptr<LentSave> unstarted;
  const Case cases[] = {
      {"a step behind the answer's save not begun",
       [&] {
         hold_writer();
         start_lent_save(core, chunk("the answer"));
         step();
       },
       {q, a, t, w}},
      {"the same, the act not waiting",
       [&] {
         unstarted = chunk("the answer");
         step();
       },
       {q, a, t, w},
       false},
      {"a step after the answer's save was taken back",
       [&] {
         std::shared_ptr<LentSave> lent = chunk("the answer");
         await_lent_save(core, meta.id);
         start_lent_save(core, std::move(lent));
         step();
       },
       {q, a, t, w}},
      {"a step behind a step's save not begun, the answer between them",
       [&] {
         hold_writer();
         step("t0", "Look");
         start_lent_save(core, chunk("the answer"));
         step();
       },
       {q, "tool:tool_step|completed|read|Look", a, t, w}},
      {"steps behind a step's save that has ended, the answer before the second",
       [&] {
         // The first step's save lent and run here, its writer yet to lend the next: the act finds them waiting.
         std::shared_ptr<LentSave> first;
         on_entry([&](SessionEntry& e) {
           save_step_row(e, app,
                         StepWrite{test::journal_row("tool", "tool_step|completed|read|Look"),
                                   [](ChatMessageStored&) { return false; }, true},
                         &first);
         });
         ASSERT_TRUE(first);
         step("t0", "Find");
         (void)chunk("the answer");
         step();
         run_lent_save(*first);
       },
       {q, "tool:tool_step|completed|read|Look", "tool:tool_step|completed|read|Find", a, t, w},
       false},
      {"a step before any answer",
       [&] {
         step();
         start_lent_save(core, chunk("the answer"));
       },
       {q, t, a, w}},
      {"a step behind a later save of the answer",
       [&] {
         start_lent_save(core, chunk("the "));
         drain_writer();
         on_entry([](SessionEntry& e) { e.turn.last_persisted.reset(); });
         hold_writer();
         start_lent_save(core, chunk("answer"));
         step();
       },
       {q, a, t, w}},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(save_messages(meta.id, {}));
    on_entry([](SessionEntry& e) {
      ASSERT_TRUE(begin_turn(e, std::nullopt, "the question", "the question", std::nullopt));
      e.state = SessionState::Streaming;
      e.turn.prompt_in_flight = true;
    });
    c.before_act();
    if (held) held->act_begun();
    if (c.act_waits) await_lent_save(core, meta.id);
    ChatMessageStored row = test::journal_row("user", "wait");
    row.marker = "interjection";
    std::shared_ptr<LentSave> save;
    on_entry([&](SessionEntry& e) {
      auto appended = append_interjection(core, e, app, row, meta.id, *e.turn.turn_id);
      ASSERT_TRUE(appended) << appended.error();
      save = *appended;
    });
    start_lent_save(core, std::move(save));
    start_lent_save(core, std::exchange(unstarted, nullptr));
    held.reset();
    drain_writer();
    EXPECT_EQ(saved_rows(), c.saved) << c.what;
    on_entry([](SessionEntry& e) {
      e.turn = {};
      e.state = SessionState::Ready;
    });
  }
}

// A stop while the chat's writer holds a step's save, a second step waiting behind it (the stop's wait let the save
// before end, and the writer lent the next): the steps go to the writer and the stop's rows after them, nothing
// waited for or written under the entry's lock, whether the writer had begun the save (its disk held) or not (the
// writer busy), and with the answer streamed between the steps. Once the writer goes on, the journal holds every row
// in the turn's order.
TEST_F(Turns, AStopBesideAStepTheWriterHoldsLeavesTheStepsToIt) {
  SessionCore& core = test::core_of(*m);
  ChatJournalWriters& writers = tables(core).journal_writers;
  const std::string q = "user:the question", a = "assistant:the answer", t1 = "tool:tool_step|completed|read|Read a",
                    t2 = "tool:tool_step|completed|read|Read b",
                    stop = "tool:turn_cancelled|user_stop|partial:the answer";
  struct Case {
    const char* what;
    bool begun;           // the first step's save begun by the writer, the journal's lock held
    bool answer_between;  // the answer streams between the steps, not before them (saved)
    std::vector<std::string> saved;
  };
  const Case cases[] = {
      {"the step's save not begun, the writer busy", false, false, {q, a, t1, t2, stop}},
      {"the step's save begun, its disk held", true, false, {q, a, t1, t2, stop}},
      {"the answer between the steps, the writer busy", false, true, {q, t1, a, t2, stop}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(save_messages(meta.id, {}));
    auto chunk = [&] {
      on_entry([&](SessionEntry& e) {
        if (stream_and_save(e, "m-1", "the answer")) take_back_lent_save(e);
      });
    };
    on_entry([&](SessionEntry& e) { begin_streaming_turn(e); });
    if (!c.answer_between) chunk();
    // The writer busy with another command until `gate` opens, or the journal's lock held by another process's
    // handle until `held` closes (the save then waits in its lock, within the lock's wait). Taken once the setup's
    // saves have let the lock go: each removes its name as it does.
    auto gate = std::make_shared<std::promise<void>>();
    std::optional<ScopedFd> held;
    if (c.begun) {
      hold_journal_lock(held);
      if (HasFatalFailure()) return;
    } else {
      ASSERT_TRUE(writers.submit(meta.id, [open = gate->get_future().share()] { open.wait(); }));
    }
    report_step("t1", "Read a");
    std::shared_ptr<LentSave> first;
    on_entry([&](SessionEntry& e) { first = e.turn.lent; });
    ASSERT_TRUE(first && first->step);
    if (c.begun) {
      await_begun(*first);
      if (HasFatalFailure()) return;
    }
    if (c.answer_between) chunk();
    report_step("t2", "Read b");
    std::shared_ptr<LentSave> saves;
    on_entry([&](SessionEntry& e) {
      ASSERT_EQ(e.turn.steps_waiting.size(), 1u);
      saves = stop_entry_turn(core, e, app).saves;
      EXPECT_TRUE(e.turn.steps_waiting.empty());
      EXPECT_TRUE(e.unsaved_rows.empty()) << "a step was saved under the entry's lock";
      std::lock_guard<std::mutex> g(first->mu);
      EXPECT_FALSE(first->taken_back) << "the stop waited for the step's save under the entry's lock";
    });
    ASSERT_TRUE(saves);
    start_lent_save(core, saves);
    if (!c.begun) {
      const std::vector<std::string> before =
          c.answer_between ? std::vector<std::string>{q} : std::vector<std::string>{q, a};
      EXPECT_EQ(saved_rows(), before) << "a row was saved under the entry's lock";
    }
    held.reset();
    gate->set_value();
    drain_writer();
    EXPECT_EQ(saved_rows(), c.saved);
    on_entry([](SessionEntry& e) {
      e.turn = {};
      e.state = SessionState::Ready;
      e.stopped_prompt.reset();
    });
  }
}

// A stop that comes while an interjection's rows are lent to the chat's writer and not yet written, with a step of
// the next message waiting behind them: nothing the stop hands over runs before those rows, so the journal holds the
// answer so far, the interjection, the step and the stop's marker, in that order. Whether the interjection's act has
// handed them to the writer (queued behind its other work) or not yet (the stop hands them over first), the stop's
// rows go behind them, nothing waited for or written under the entry's lock.
TEST_F(Turns, AStopBesideAnInterjectionNotYetWrittenKeepsItsRowsFirst) {
  SessionCore& core = test::core_of(*m);
  ChatJournalWriters& writers = tables(core).journal_writers;
  struct Case {
    const char* what;
    bool handed;  // by the interjection's act, before the stop
    bool busy;    // the writer busy with another command; else idle, the journal's lock held by another handle
  };
  const Case cases[] = {
      {"the interjection's save queued on the writer", true, true},
      {"the interjection's save not handed over, the writer busy", false, true},
      {"the interjection's save not handed over, the writer idle", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(save_messages(meta.id, {}));
    std::shared_ptr<LentSave> interjected, stopped;
    on_entry([&](SessionEntry& e) {
      begin_streaming_turn(e);
      ASSERT_TRUE(stream_and_save(e, "m-1", "so far"));
      take_back_lent_save(e);
      ChatMessageStored row = test::journal_row("user", "wait");
      row.marker = "interjection";
      auto appended = append_interjection(core, e, app, row, meta.id, *e.turn.turn_id);
      ASSERT_TRUE(appended && *appended);
      interjected = *appended;
    });
    auto gate = std::make_shared<std::promise<void>>();
    std::optional<ScopedFd> held;
    if (c.busy) {
      ASSERT_TRUE(writers.submit(meta.id, [open = gate->get_future().share()] { open.wait(); }));
    } else {
      hold_journal_lock(held);
      if (HasFatalFailure()) return;
    }
    if (c.handed) start_lent_save(core, interjected);
    report_step("t1", "Read a");
    on_entry([&](SessionEntry& e) { stopped = stop_entry_turn(core, e, app).saves; });
    start_lent_save(core, stopped);
    {
      std::lock_guard<std::mutex> g(interjected->mu);
      EXPECT_TRUE(interjected->handed) << "the stop left the interjection's rows to their act";
      EXPECT_FALSE(interjected->ended.load()) << "the stop waited for the interjection's save under the entry's lock";
    }
    // The journal is not read while its lock is held: that read would wait in the lock beside the writer's save.
    if (c.busy) {
      EXPECT_EQ(saved_rows(), (std::vector<std::string>{"user:the question", "assistant:so far"}))
          << "a row was saved under the entry's lock";
    }
    if (!c.handed) {
      // The interjection's act goes on: handed over by the stop, its save is not handed over again.
      const auto last = writers.last_of(meta.id);
      start_lent_save(core, interjected);
      EXPECT_EQ(writers.last_of(meta.id), last) << "the interjection's save was handed over twice";
    }
    held.reset();
    gate->set_value();
    drain_writer();
    EXPECT_EQ(saved_rows(),
              (std::vector<std::string>{"user:the question", "assistant:so far", "user:wait",
                                        "tool:tool_step|completed|read|Read a", "tool:turn_cancelled|user_stop"}));
    on_entry([](SessionEntry& e) {
      e.turn = {};
      e.state = SessionState::Ready;
      e.stopped_prompt.reset();
    });
  }
}

// A turn that ends as the agent's reply closes it, while its steps wait for the chat's writer (busy with another
// chat command) and none of them has begun: the steps go to the writer with the answer after them (the text streamed
// after the last save included), nothing written under the entry's lock. A row saved in place just after, as a tool
// step that closes the turn is, waits for them with no stall and lands after them: the journal holds every row in
// the turn's order. So too behind a step's save that has just ended, whose writer has yet to look at the entry: that
// look waits for no lock held here. Beside it, the answer's last save with no step waiting is made at the turn's end.
TEST_F(Turns, ATurnsEndWithStepsWaitingLeavesThemToTheWriter) {
  SessionCore& core = test::core_of(*m);
  ChatJournalWriters& writers = tables(core).journal_writers;
  const std::string q = "user:the question", a = "assistant:the answer", all = "assistant:the answer, whole",
                    t1 = "tool:tool_step|completed|read|Read a", t2 = "tool:tool_step|completed|read|Read b",
                    next = "user:next";
  struct Case {
    const char* what;
    int steps;            // steps reported, the first lent, the rest waiting behind it
    bool answer_between;  // the answer streams after the first step, not before it (saved)
    bool ended;           // the first step's save ends just before the turn's end, its writer's look held by the lock
    std::vector<std::string> at_end, saved;
  };
  const Case cases[] = {
      {"the answer before the steps", 2, false, false, {q, a}, {q, all, t1, t2, next}},
      {"the answer between the steps", 2, true, false, {q}, {q, t1, all, t2, next}},
      {"the first step's save just ended", 2, false, true, {}, {q, all, t1, t2, next}},
      {"no step: the answer's last save made at the end", 0, true, false, {q, all}, {q, all, next}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(save_messages(meta.id, {}));
    on_entry([&](SessionEntry& e) { begin_streaming_turn(e); });
    auto chunk = [&](const char* text, bool saved) {
      on_entry([&](SessionEntry& e) {
        std::shared_ptr<LentSave> lent;
        (void)apply_stream_chunk(e, app, false, "m-1", text, false, &lent);
        if (lent && saved) run_lent_save(*lent);
        if (saved) take_back_lent_save(e);
      });
    };
    if (!c.answer_between) chunk("the answer", true);
    auto gate = std::make_shared<std::promise<void>>();
    ASSERT_TRUE(writers.submit(meta.id, [open = gate->get_future().share()] { open.wait(); }));
    std::shared_ptr<LentSave> first;
    if (c.steps > 0) report_step("t1", "Read a");
    on_entry([&](SessionEntry& e) { first = e.turn.lent; });
    // With no step, the answer's save is lent and never started: the turn's end takes it back.
    if (c.answer_between) chunk("the answer", c.steps > 0);
    if (c.steps > 1) report_step("t2", "Read b");
    // Streamed after the last save, kept in the entry alone.
    chunk(", whole", false);
    on_entry([&](SessionEntry& e) {
      ASSERT_EQ(e.turn.steps_waiting.size(), c.steps > 1 ? 1u : 0u);
      if (c.ended) {
        // The writer goes on and ends the step's save; its look at the entry then waits for this lock.
        ASSERT_TRUE(first && first->step);
        gate->set_value();
        const auto by = Clock::now() + std::chrono::seconds(10);
        while (!first->ended.load() && Clock::now() < by) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_TRUE(first->ended.load()) << "the writer never ended the step's save";
      }
      close_turn(core, e, app);
      EXPECT_TRUE(e.turn.steps_waiting.empty()) << "a step was left behind";
      if (c.ended) {
        // Saves in place leave none lent; those handed to the writer leave the last, for the next save to follow.
        EXPECT_TRUE(e.turn.lent && e.turn.lent->texts_let_go) << "the steps were written under the entry's lock";
        const auto from = Clock::now();
        EXPECT_TRUE(save_turn_row(e, test::journal_row("user", "next")));
        EXPECT_LT(Clock::now() - from, std::chrono::seconds(2)) << "the row's save waited out the steps' saves";
      }
    });
    if (!c.ended) {
      EXPECT_EQ(saved_rows(), c.at_end) << "a row was saved under the entry's lock";
      gate->set_value();
      on_entry([&](SessionEntry& e) { EXPECT_TRUE(save_turn_row(e, test::journal_row("user", "next"))); });
    }
    drain_writer();
    EXPECT_EQ(saved_rows(), c.saved);
    on_entry([](SessionEntry& e) {
      e.turn = {};
      e.unsaved_rows.clear();
      e.state = SessionState::Ready;
    });
  }
}

// An answer to a gate that closes a turn whose prompt's reply came while the gate was open, beside the answer's save
// the chat's writer has begun and its disk holds: the turn's end goes behind that save, nothing waited for under
// the entry's lock, and once the disk goes on the journal holds the answer whole (what streamed after that save
// included), and a row saved in place just after lands after it. With that save ended first, the end makes the
// answer's last save itself, as before.
TEST_F(Turns, AGateAnswerThatClosesATurnGoesBehindTheAnswersSave) {
  SessionCore& core = test::core_of(*m);
  const std::vector<std::string> saved = {"user:the question", "assistant:the answer"};
  std::vector<std::string> then_next = saved;
  then_next.push_back("user:next");
  for (const bool held : {true, false}) {
    SCOPED_TRACE(held ? "the answer's save held by its disk" : "the answer's save ended");
    ASSERT_TRUE(save_messages(meta.id, {}));
    on_entry([&](SessionEntry& e) { begin_streaming_turn(e); });
    std::optional<ScopedFd> lock;
    if (held) {
      hold_journal_lock(lock);
      if (HasFatalFailure()) return;
    }
    std::shared_ptr<LentSave> lent, last;
    on_entry([&](SessionEntry& e) { (void)apply_stream_chunk(e, app, false, "m-1", "the ", false, &lent); });
    ASSERT_TRUE(lent);
    start_lent_save(core, lent);
    if (held) {
      await_begun(*lent);
      if (HasFatalFailure()) return;
    } else {
      ASSERT_TRUE(await_lent_row(lent, std::nullopt));
    }
    on_entry([&](SessionEntry& e) {
      std::shared_ptr<LentSave> unstarted;
      (void)apply_stream_chunk(e, app, false, "m-1", "answer", false, &unstarted);
    });
    on_entry([&](SessionEntry& e) {
      // The prompt's reply came while a question was open, and the user has answered it.
      e.turn.prompt_in_flight = false;
      e.turn.deferred_completion = "end_turn";
      (void)finish_turn(core, e, app);
      EXPECT_EQ(e.state, SessionState::Ready);
      last = e.turn.lent;
      std::lock_guard<std::mutex> g(lent->mu);
      EXPECT_EQ(lent->ended.load(), !held) << "the turn's end waited for the answer's save under the entry's lock";
    });
    if (!held) {
      EXPECT_EQ(saved_rows(), saved) << "the turn's end did not make the answer's last save";
    }
    lock.reset();
    on_entry([&](SessionEntry& e) {
      EXPECT_TRUE(save_turn_row(e, test::journal_row("user", "next")));
      // Waited for under the entry's lock, the save behind the answer's must end while it is held.
      if (last) {
        EXPECT_TRUE(last->ended.load()) << "the row's save waited out the answer's last save";
      }
    });
    drain_writer();
    EXPECT_EQ(saved_rows(), then_next);
    on_entry([](SessionEntry& e) {
      e.turn = {};
      e.unsaved_rows.clear();
      e.state = SessionState::Ready;
    });
  }
}

// A streaming save the chat's writer has begun and its disk holds, left to the writer by an interjection whose save
// goes behind it. The disk lets go while an act holds the entry's lock and waits there for the interjection's save
// (a row saved in place): the streaming save's look at the entry goes behind that save instead of waiting for the
// lock, so the act's wait ends with the disk's, and the look is still made once the lock is let go. The journal holds
// every row in order. Beside it, the disk lets go before the act: the look is made at once, as before.
TEST_F(Turns, AWritersLookAtTheEntryNeverHoldsUpTheChatsNextSave) {
  SessionCore& core = test::core_of(*m);
  for (const bool under_lock : {true, false}) {
    SCOPED_TRACE(under_lock ? "the disk lets go under the entry's lock" : "the disk lets go before");
    ASSERT_TRUE(save_messages(meta.id, {}));
    on_entry([&](SessionEntry& e) { begin_streaming_turn(e); });
    std::optional<ScopedFd> lock;
    hold_journal_lock(lock);
    if (HasFatalFailure()) return;
    std::shared_ptr<LentSave> streaming, interjection;
    on_entry([&](SessionEntry& e) { (void)apply_stream_chunk(e, app, false, "m-1", "the ", false, &streaming); });
    ASSERT_TRUE(streaming);
    start_lent_save(core, streaming);
    await_begun(*streaming);
    if (HasFatalFailure()) return;
    on_entry([&](SessionEntry& e) {
      std::shared_ptr<LentSave> unstarted;
      (void)apply_stream_chunk(e, app, false, "m-1", "answer", false, &unstarted);
      interjection = end_message_then(core, app, e, test::journal_row("user", "interjected"));
    });
    ASSERT_TRUE(interjection);
    start_lent_save(core, interjection);
    if (!under_lock) {
      lock.reset();
      ASSERT_TRUE(await_lent_row(interjection, std::nullopt));
    }
    on_entry([&](SessionEntry& e) {
      lock.reset();
      const auto from = Clock::now();
      EXPECT_TRUE(save_turn_row(e, test::journal_row("user", "next")));
      EXPECT_LT(Clock::now() - from, std::chrono::seconds(2))
          << "the streaming save's look at the entry held up the interjection's save";
      EXPECT_TRUE(interjection->ended.load());
    });
    drain_writer();
    on_entry([&](SessionEntry& e) { EXPECT_FALSE(e.turn.lent) << "a save of the chat is still lent"; });
    EXPECT_EQ(saved_rows(),
              (std::vector<std::string>{"user:the question", "assistant:the answer", "user:interjected", "user:next"}));
    on_entry([](SessionEntry& e) {
      e.turn = {};
      e.unsaved_rows.clear();
      e.state = SessionState::Ready;
    });
  }
}

// A turn whose start is abandoned shows the rows of it the journal did not take, as its end would.
TEST_F(Turns, AnAbandonedStartShowsItsUnsavedMessage) {
  auto journal = messages_path(meta.id);
  ASSERT_TRUE(journal);
  const fs::path lock = journal->string() + ".lock";
  fs::create_directories(lock);
  EXPECT_EQ(m->send(app, {std::nullopt, "hi", std::nullopt, std::nullopt}).error(), "ACP client missing");
  ASSERT_EQ(live().unsaved_rows.size(), 1u);
  EXPECT_EQ(rec->named("session://turn_error").size(), 1u);
  ASSERT_TRUE(live().last_error);
  EXPECT_NE(live().last_error->message.find("Your message could not be saved"), std::string::npos);
  fs::remove(lock);
}

}  // namespace
}  // namespace morvet
