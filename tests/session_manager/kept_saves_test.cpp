// What a failed save keeps: the live session's effort and mode, saved outside the live slot's lock, told when
// the sessions index refuses them and saved again, as kept turn rows are, once any store takes a write.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <thread>

#include "core/store_lock.hpp"
#include "core/store_write_notice.hpp"
#include "session_manager/core_access.hpp"
#include "session_manager/kept_rows.hpp"
#include "session_manager/lent_save.hpp"
#include "session_manager/lent_save_parts.hpp"
#include "session_manager/lent_save_waits.hpp"
#include "session_manager/live_settings.hpp"
#include "session_manager/manager.hpp"
#include "session_manager/process.hpp"
#include "session_manager/tables.hpp"
#include "session_manager/turn_end_saves.hpp"
#include "session_manager/turn_journal.hpp"
#include "stores/message_journal.hpp"
#include "stores/sessions_index.hpp"
#include "stores/settings.hpp"
#include "support/recording_emitter.hpp"
#include "support/temp_home.hpp"
#include "support/unguarded_tier.hpp"

namespace morvet {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct SettingCase {
  const char* name;
  LiveSettingChange (SessionManager::*set)(const std::string&);
  std::optional<std::string> SessionMeta::*stored;
  const char* value;
};

const SettingCase kSettings[] = {
    {"effort", &SessionManager::set_live_effort, &SessionMeta::effort, "high"},
    {"mode", &SessionManager::set_live_mode, &SessionMeta::mode, "plan"},
};

class KeptSaves : public test::HomeTest {
 protected:
  void SetUp() override {
    plant_live_chat();
    m->set_events_app(app);
  }
  // A new chat, ready in the live slot.
  void plant_live_chat() {
    auto rec = create_session_record(std::nullopt, std::string("Chat"), false);
    ASSERT_TRUE(rec);
    meta = *rec;
    SessionEntry e = new_session_entry(meta.id, "label-1", meta);
    e.state = SessionState::Ready;
    tables(test::core_of(*m)).live.with([&](auto& tier) { tier = std::move(e); });
  }
  void TearDown() override { set_store_write_listener({}); }
  SessionEntry& live() { return *test::unguarded(tables(test::core_of(*m)).live); }
  std::optional<std::string> stored(const SettingCase& c) {
    for (const auto& r : load_sessions_index())
      if (r.id == meta.id) return r.*c.stored;
    return std::nullopt;
  }
  // A row of the chat's journal; its text names it unless given.
  static ChatMessageStored row_of(const std::string& id, const char* role = "assistant", std::string content = {}) {
    ChatMessageStored r;
    r.id = id;
    r.role = role;
    r.content = content.empty() ? "the row " + id : std::move(content);
    return r;
  }
  // A case of a table after the first starts from a new chat with no journal.
  void new_chat_unless_first(bool& first) {
    if (std::exchange(first, false)) return;
    fs::remove(*messages_path(meta.id));
    plant_live_chat();
  }
  // Waits until the chat's writer has run every command handed to it, those they hand over included.
  void chat_writes_ended() {
    ChatJournalWriters& writers = tables(test::core_of(*m)).journal_writers;
    for (auto last = writers.last_of(meta.id); last; last = writers.last_of(meta.id))
      ASSERT_TRUE(last->wait_until(Clock::now() + 30s));
  }
  // Polls `done` for up to `patience`.
  static bool soon(const std::function<bool()>& done, std::chrono::milliseconds patience = 5s) {
    for (const auto until = std::chrono::steady_clock::now() + patience; !done();) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

  std::shared_ptr<SessionManager> m = std::make_shared<SessionManager>();
  std::shared_ptr<test::RecordingEmitter> rec = std::make_shared<test::RecordingEmitter>();
  AppHandle app = rec;
  SessionMeta meta;
};

// The index refuses the save (its lock cannot be opened, also for root): the change holds for the live
// session, the user is told, and the next write of another store saves it and clears what was told.
TEST_F(KeptSaves, ALiveSettingTheIndexRefusedIsToldAndSavedByTheNextStoreWrite) {
  const fs::path lock = sessions_index_path().string() + ".lock";
  m->save_kept_unsaved_after_store_writes();
  for (const SettingCase& c : kSettings) {
    SCOPED_TRACE(c.name);
    fs::create_directories(lock);
    const LiveSettingChange change = ((*m).*c.set)(c.value);
    EXPECT_TRUE(change.changed);
    EXPECT_EQ(stored(c), std::nullopt);
    ASSERT_TRUE(live().last_error);
    EXPECT_EQ(live().last_error->message.find(std::string("The ") + c.name + " change could not be saved"), 0u)
        << live().last_error->message;
    EXPECT_TRUE(rec->wait_for("session://state"));
    fs::remove(lock);
    ASSERT_TRUE(update_settings([](AppSettings&) { return Status{}; }));
    EXPECT_TRUE(soon([&] { return stored(c) == std::optional<std::string>(c.value); })) << "never saved";
    EXPECT_TRUE(soon([&] {
      std::optional<SessionError> shown;
      test::core_of(*m).with_live_slot([&](std::optional<SessionEntry>& e) { shown = e->last_error; });
      return !shown;
    })) << "still told as unsaved";
  }
  // Beside it: a save the index takes is there at once and tells nothing.
  const LiveSettingChange change = m->set_live_effort("low");
  EXPECT_TRUE(change.changed);
  EXPECT_EQ(stored(kSettings[0]), std::optional<std::string>("low"));
  EXPECT_FALSE(live().last_error);
}

// Two changes the index refuses in a row: the later one is what is saved once it takes writes.
TEST_F(KeptSaves, TheLaterOfTwoRefusedChangesIsTheOneSaved) {
  const fs::path lock = sessions_index_path().string() + ".lock";
  fs::create_directories(lock);
  (void)m->set_live_effort("high");
  (void)m->set_live_effort("low");
  fs::remove(lock);
  EXPECT_EQ(save_kept_live_settings(test::core_of(*m), meta.id), Result<bool>(true));
  EXPECT_EQ(stored(kSettings[0]), std::optional<std::string>("low"));
  EXPECT_FALSE(live().last_error);
}

// While the save waits for the index's lock, a reader of the live slot is not held behind it.
TEST_F(KeptSaves, ALiveSettingsSaveHoldsNoReaderOfTheLiveSlot) {
  for (const SettingCase& c : kSettings) {
    SCOPED_TRACE(c.name);
    auto held = StoreLock::acquire(sessions_index_path());
    ASSERT_TRUE(held);
    std::thread setter([&] { (void)((*m).*c.set)(c.value); });
    std::this_thread::sleep_for(200ms);
    std::atomic<bool> read{false};
    std::thread reader([&] { test::core_of(*m).with_live_slot([&](std::optional<SessionEntry>&) { read = true; }); });
    EXPECT_TRUE(soon([&] { return read.load(); }, 1s)) << "the reader waited for the save";
    held = fail("released");
    setter.join();
    reader.join();
    EXPECT_EQ(stored(c), std::optional<std::string>(c.value));
  }
}

// Rows a running turn keeps go with the save it lends next, which the chat's writer makes: a pass meanwhile names
// them as kept and writes none of them, and once the writer has run they are saved before the lent row, in order,
// and let go by the entry.
TEST_F(KeptSaves, RowsALentSaveCarriesAreNamedByThePassAndSavedByTheWriter) {
  ChatMessageStored kept;
  kept.id = "kept-1";
  kept.role = "user";
  kept.content = "kept prompt";
  ChatMessageStored next = kept;
  next.id = "next-1";
  next.content = "next prompt";
  live().turn.turn_id = "turn-1";
  live().unsaved_rows.push_back(kept);
  live().pending_save_error = "the disk is full";
  std::shared_ptr<LentSave> save = lend_turn_row(live(), next);
  ASSERT_TRUE(save) << "the row was saved under the entry's lock";
  const auto named = m->save_kept_unsaved(app);
  ASSERT_EQ(named.size(), 1u);
  EXPECT_EQ(named[0].session_id, meta.id);
  EXPECT_EQ(named[0].rows, 1u);
  EXPECT_TRUE(load_messages(meta.id).empty()) << "the pass wrote rows a lent save carries";
  start_lent_save(test::core_of(*m), save);
  ASSERT_TRUE(await_lent_row(save));
  ChatJournalWriters& writers = tables(test::core_of(*m)).journal_writers;
  for (auto last = writers.last_of(meta.id); last; last = writers.last_of(meta.id))
    ASSERT_TRUE(last->wait_until(Clock::now() + std::chrono::seconds(30)));
  std::vector<std::string> saved;
  for (const auto& r : load_messages(meta.id)) saved.push_back(r.id);
  EXPECT_EQ(saved, (std::vector<std::string>{"kept-1", "next-1"}));
  EXPECT_TRUE(live().unsaved_rows.empty());
  EXPECT_TRUE(m->save_kept_unsaved(app).empty());
}

// Rows a chat in its turn keeps, saved by the chat's writer, are let go there without its waiting for the entry's
// lock: an act that holds it while it waits for a later save of the chat finds that save made. Once the lock is let
// go they are let go too, and the pass counts none as kept. Beside it, with the lock free, the same in one go.
TEST_F(KeptSaves, ACopySavedByTheWriterIsLetGoWithoutWaitingOnItForTheEntrysLock) {
  for (const bool held : {true, false}) {
    SCOPED_TRACE(held ? "the entry's lock held as the copy is saved" : "the lock free");
    ChatMessageStored kept;
    kept.id = held ? "kept-held" : "kept-free";
    kept.role = "user";
    kept.content = "kept prompt";
    live().turn.turn_id = "turn-1";
    live().unsaved_rows = {kept};
    auto disk = StoreLock::acquire(*messages_path(meta.id));
    ASSERT_TRUE(disk);
    ChatJournalWriters& writers = tables(test::core_of(*m)).journal_writers;
    std::vector<KeptUnsaved> named;
    std::thread pass([&] { named = m->save_kept_unsaved(app); });
    ASSERT_TRUE(soon([&] { return writers.last_of(meta.id) != nullptr; })) << "the copy never went to the writer";
    if (held) {
      tables(test::core_of(*m)).live.with([&](auto&) {
        disk = fail("released");
        auto behind_ran = std::make_shared<std::atomic<bool>>(false);
        ASSERT_TRUE(writers.submit_if_room(meta.id, [behind_ran] { *behind_ran = true; }));
        EXPECT_TRUE(soon([&] { return behind_ran->load(); }, 10s)) << "the writer waited for the entry's lock";
      });
    } else {
      disk = fail("released");
    }
    pass.join();
    // The pass has waited for the let-go, not only for the write.
    tables(test::core_of(*m)).live.with([](auto& slot) { EXPECT_TRUE(slot->unsaved_rows.empty()); });
    for (auto last = writers.last_of(meta.id); last; last = writers.last_of(meta.id))
      ASSERT_TRUE(last->wait_until(Clock::now() + 30s));
    EXPECT_TRUE(m->save_kept_unsaved(app).empty());
    EXPECT_TRUE(named.empty()) << "a saved row was counted as kept";
    const auto rows = load_messages(meta.id);
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows.back().id, kept.id);
  }
}

// A copy whose save failed, let go by a look put off behind the chat's later commands: meanwhile an act saved its
// rows and the entry came to keep another row for a reason of its own. The copy's failure is no longer the entry's
// text, and the other row's stays. Beside it, with the copy's rows still kept, its failure is the entry's text.
TEST_F(KeptSaves, ACopysFailureLetGoLateLeavesTheTextOfWhatTheEntryKeepsSince) {
  const auto row = [](const char* id) {
    ChatMessageStored r;
    r.id = id;
    r.role = "user";
    r.content = id;
    return r;
  };
  for (const bool saved_meanwhile : {true, false}) {
    SCOPED_TRACE(saved_meanwhile ? "an act saved the copy's rows meanwhile" : "the copy's rows still kept");
    live().turn.turn_id = "turn-1";
    live().unsaved_rows = {row("kept-1")};
    live().save_error.reset();
    live().pending_save_error.reset();
    // Held past the store lock's wait: the copy's save fails.
    auto disk = StoreLock::acquire(*messages_path(meta.id));
    ASSERT_TRUE(disk);
    ChatJournalWriters& writers = tables(test::core_of(*m)).journal_writers;
    std::thread pass([&] { (void)m->save_kept_unsaved(app); });
    ASSERT_TRUE(soon([&] { return writers.last_of(meta.id) != nullptr; })) << "the copy never went to the writer";
    tables(test::core_of(*m)).live.with([&](auto& slot) {
      auto behind_ran = std::make_shared<std::atomic<bool>>(false);
      ASSERT_TRUE(writers.submit_if_room(meta.id, [behind_ran] { *behind_ran = true; }));
      // Behind the copy's save, which ends while this lock is held: its look at the entry goes after this.
      EXPECT_TRUE(soon([&] { return behind_ran->load(); }, 30s)) << "the copy's save never ended";
      if (!saved_meanwhile) return;
      // An act under the lock saved the copy's row; a later row is kept for its own reason.
      slot->unsaved_rows = {row("later-1")};
      slot->pending_save_error = "the later row's reason";
    });
    pass.join();
    disk = fail("released");
    for (auto last = writers.last_of(meta.id); last; last = writers.last_of(meta.id))
      ASSERT_TRUE(last->wait_until(Clock::now() + 30s));
    ASSERT_EQ(live().unsaved_rows.size(), 1u);
    EXPECT_EQ(live().unsaved_rows[0].id, saved_meanwhile ? "later-1" : "kept-1");
    ASSERT_TRUE(live().pending_save_error);
    if (saved_meanwhile) EXPECT_EQ(*live().pending_save_error, "the later row's reason");
    else EXPECT_NE(live().pending_save_error->find("could not lock"), std::string::npos) << *live().pending_save_error;
  }
}

// A row the journal refused, kept by an entry that then leaves the live slot with no tier to go to (its
// process gone): the chat keeps it, the pass names it while the journal still refuses, then saves it once,
// and a later pass writes nothing again.
TEST_F(KeptSaves, ARowKeptByAnEntryThatLeftTheTablesIsSavedForItsChatOnce) {
  const fs::path lock = fs::path(*messages_path(meta.id)).string() + ".lock";
  fs::create_directories(lock);
  ChatMessageStored row;
  row.id = "kept-1";
  row.role = "user";
  row.content = "kept prompt";
  live().unsaved_rows.push_back(row);
  live().pending_save_error = "the disk is full";
  demote_live_session(test::core_of(*m));
  EXPECT_FALSE(test::unguarded(tables(test::core_of(*m)).live).has_value());
  const auto named = m->save_kept_unsaved(app);
  ASSERT_EQ(named.size(), 1u);
  EXPECT_EQ(named[0].session_id, meta.id);
  EXPECT_EQ(named[0].rows, 1u);
  EXPECT_FALSE(named[0].error.empty());
  fs::remove(lock);
  EXPECT_TRUE(m->save_kept_unsaved(app).empty());
  auto rows = load_messages(meta.id);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].content, "kept prompt");
  fs::remove(*messages_path(meta.id));
  EXPECT_TRUE(m->save_kept_unsaved(app).empty());
  EXPECT_TRUE(load_messages(meta.id).empty()) << "a saved row was written again";
}

// Saves the writer has begun or holds when the turn ends (steps waiting for the journal's lock, held by another
// process) are let go by that end and then fail. With the chat's entry still in the tables, what they could not save
// goes back to that entry in its place among the rows it keeps: after an older row it keeps, which the save was to
// write first, and after what an earlier let-go save gave back. Its next save, once the disk takes writes again,
// writes them in that order, before its own row, and the user is told. With the disk back before the saves behind
// the first, the next of them writes the first one's row before its own. Beside it, with the entry gone meanwhile,
// the rows stay with the chat, told as the chat's, and the pass saves them.
struct LetGoCase {
  const char* name;
  bool entry_stays;
  // A row the entry keeps from an earlier failed save, which the save under way is to write first (none: nothing
  // kept); under the step's own id, the older copy of the step.
  const char* older_row;
  // Steps waiting behind the save under way, handed behind it by the turn's end.
  int steps_behind;
  std::vector<std::string> journal;
  // The disk takes writes again once the first save has failed, before the saves behind it run.
  bool back_after_first = false;
  // The answer ("answer-1") streamed after the first step (and before the second), unsaved.
  bool answer_between = false;
  // The disk takes writes again once the turn's end has handed its saves over, while the first still waits.
  bool back_while_first_waits = false;
  // A second row the entry keeps, after the older row.
  const char* older_after = nullptr;
  // Handed over by the turn's end with no step or answer behind it.
  bool by_turn_end = false;
};

TEST_F(KeptSaves, RowsLetGoSavesCouldNotWriteKeepTheirPlaceAmongTheEntrysRows) {
  const LetGoCase cases[] = {
      {"one save, the entry stays", true, nullptr, 0, {"step-1", "next-1"}},
      {"one save after an older row the entry keeps", true, "older-1", 0, {"older-1", "step-1", "next-1"}},
      {"one save of a newer copy of a row the entry keeps", true, "step-1", 0, {"step-1", "next-1"}},
      {"two steps handed behind it", true, nullptr, 2, {"step-1", "step-2", "step-3", "next-1"}},
      {"two steps behind it, the disk back after the first",
       true,
       nullptr,
       2,
       {"step-1", "step-2", "step-3", "next-1"},
       true},
      {"the answer and a step behind it, the disk back after the first",
       true,
       nullptr,
       1,
       {"step-1", "answer-1", "step-2", "next-1"},
       true,
       true},
      {"two steps behind it after an older row the entry keeps",
       true,
       "older-1",
       2,
       {"older-1", "step-1", "step-2", "step-3", "next-1"}},
      {"two steps behind it after an older row the entry keeps, the disk back after the first",
       true,
       "older-1",
       2,
       {"older-1", "step-1", "step-2", "step-3", "next-1"},
       true},
      // The save under way writes the newer copy of the row the entry keeps, which no save after it writes over.
      {"two steps behind it, the save under way a newer copy of a row the entry keeps",
       true,
       "step-1",
       2,
       {"step-1", "step-2", "step-3", "next-1"}},
      {"two steps behind it, the save under way a newer copy of a row the entry keeps, the disk back after the first",
       true,
       "step-1",
       2,
       {"step-1", "step-2", "step-3", "next-1"},
       true},
      {"the answer behind it, the save under way a newer copy of a row the entry keeps",
       true,
       "step-1",
       0,
       {"step-1", "answer-1", "next-1"},
       false,
       true},
      {"the answer behind it, the save under way a newer copy of a row the entry keeps, the disk back after the first",
       true,
       "step-1",
       0,
       {"step-1", "answer-1", "next-1"},
       true,
       true},
      {"the answer behind it, the save under way a newer copy of a row the entry keeps, the disk back while it waits",
       true,
       "step-1",
       0,
       {"step-1", "answer-1", "next-1"},
       false,
       true,
       true},
      {"two steps behind it, the save under way a newer copy of a row the entry keeps, the disk back while it waits",
       true,
       "step-1",
       2,
       {"step-1", "step-2", "step-3", "next-1"},
       false,
       false,
       true},
      {.name = "by the turn's end, the save under way a newer copy of the first of two rows the entry keeps",
       .entry_stays = true,
       .older_row = "step-1",
       .steps_behind = 0,
       .journal = {"step-1", "older-2", "next-1"},
       .older_after = "older-2",
       .by_turn_end = true},
      {.name = "the answer behind it, the save under way a newer copy of the first of two rows the entry keeps",
       .entry_stays = true,
       .older_row = "step-1",
       .steps_behind = 0,
       .journal = {"step-1", "older-2", "answer-1", "next-1"},
       .answer_between = true,
       .older_after = "older-2"},
      // The kept copy of step-2 is older than step-1, so it keeps its place before it; the journal reads the newer.
      {"two steps behind it, the first a newer copy of a row the entry keeps, the disk back after the first",
       true,
       "step-2",
       2,
       {"step-2", "step-1", "step-3", "next-1"},
       true},
      {"one save, the entry gone", false, nullptr, 0, {"step-1"}},
  };
  SessionCore& core = test::core_of(*m);
  const auto journal_ids = [&] {
    std::vector<std::string> ids;
    for (const auto& r : load_messages(meta.id)) ids.push_back(r.id);
    return ids;
  };
  const auto row = [](const std::string& id, const char* role) { return row_of(id, role); };
  bool first = true;
  for (const LetGoCase& c : cases) {
    SCOPED_TRACE(c.name);
    new_chat_unless_first(first);
    rec->clear();
    if (c.older_row) {
      ChatMessageStored older = row(c.older_row, "user");
      older.content = "the older copy";
      live().unsaved_rows = {older};
      if (c.older_after) live().unsaved_rows.push_back(row(c.older_after, "user"));
      live().pending_save_error = "the disk is full";
    }
    auto disk = StoreLock::acquire(*messages_path(meta.id));
    ASSERT_TRUE(disk);
    live().turn.turn_id = "turn-1";
    std::shared_ptr<LentSave> save = lend_turn_row(live(), row("step-1", "assistant"));
    ASSERT_TRUE(save) << "the row was saved under the entry's lock";
    start_lent_save(core, save);
    ASSERT_TRUE(soon([&] {
      std::lock_guard<std::mutex> g(save->mu);
      return save->began;
    }));
    // Under the live slot's lock, as the turn's end runs, while the chat's writer looks at the entry.
    tables(core).live.with([&](auto& slot) {
      SessionEntry& e = *slot;
      if (c.steps_behind > 0 || c.answer_between || c.by_turn_end) {
        for (int i = 2; i <= c.steps_behind + 1; ++i)
          e.turn.steps_waiting.push_back(whole_row_step(row("step-" + std::to_string(i), "assistant")));
        if (c.answer_between) {
          e.turn.streaming_message_id = "answer-1";
          e.turn.text = "the answer";
          if (!e.turn.steps_waiting.empty()) e.turn.steps_waiting.front().answer_first = true;
        }
        EXPECT_TRUE(end_turn_behind_writer(core, app, e));
      } else {
        // Let go by the turn's end, which holds the chat for it and resets the turn.
        hold_chat_for_turn_end_save(core, save, app);
        e.turn = TurnState{};
      }
      if (!c.entry_stays) slot.reset();
    });
    if (c.back_after_first) {
      ASSERT_TRUE(soon([&] { return save->ended.load(); }, 10s));
      disk = fail("released");
    }
    if (c.back_while_first_waits) disk = fail("released");
    chat_writes_ended();
    disk = fail("released");
    if (c.back_after_first || c.back_while_first_waits) {
      // The save after it wrote the row first: nothing was left unsaved to tell of.
      EXPECT_TRUE(rec->named("session://turn_error").empty()) << "told of rows that were saved";
    } else {
      EXPECT_FALSE(rec->named("session://turn_error").empty()) << "the user was not told of the unsaved rows";
    }
    if (c.entry_stays) {
      live().turn.turn_id = "turn-2";
      std::shared_ptr<LentSave> next_save = lend_turn_row(live(), row("next-1", "user"));
      ASSERT_TRUE(next_save);
      start_lent_save(core, next_save);
      ASSERT_TRUE(await_lent_row(next_save));
      chat_writes_ended();
      EXPECT_EQ(journal_ids(), c.journal);
      // Taken back by the entry once saved, as an entry takes back its own lent save.
      take_back_lent_save(live());
      EXPECT_TRUE(live().unsaved_rows.empty());
    }
    EXPECT_TRUE(m->save_kept_unsaved(app).empty());
    EXPECT_EQ(journal_ids(), c.journal);
    for (const auto& r : load_messages(meta.id)) {
      if (r.id.starts_with("step-")) {
        EXPECT_EQ(r.content, "the row " + r.id) << "the step's older copy was saved";
      }
    }
  }
}

// A save of a turn's end that the disk failed before the act handed the next one behind it (the act still holds the
// chat's entry, so the save's end waits to look at it): the next one writes what it could not, before its own row, and
// nothing is left to tell; with the disk still failing, the row is told and kept in its place before the next one's.
TEST_F(KeptSaves, ASaveEndedBeforeTheNextIsHandedBehindItPassesItsRowOn) {
  struct Case {
    const char* name;
    bool disk_back;
    std::vector<std::string> journal;
  };
  const Case cases[] = {
      {"the disk back before the next save", true, {"step-1", "step-2"}},
      {"the disk still failing", false, {"step-1", "step-2"}},
  };
  SessionCore& core = test::core_of(*m);
  const auto row = [](const std::string& id) { return row_of(id); };
  bool first = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    new_chat_unless_first(first);
    rec->clear();
    auto disk = StoreLock::acquire(*messages_path(meta.id));
    ASSERT_TRUE(disk);
    live().turn.turn_id = "turn-1";
    tables(core).live.with([&](auto& slot) {
      SessionEntry& e = *slot;
      std::shared_ptr<LentSave> save = lend_turn_row(e, row("step-1"));
      ASSERT_TRUE(save);
      hold_chat_for_turn_end_save(core, save, app);
      start_lent_save(core, save);
      ASSERT_TRUE(soon([&] { return save->ended.load(); }, 10s));
      if (c.disk_back) disk = fail("released");
      std::shared_ptr<LentSave> next = new_lent_save(e);
      next->texts_let_go = true;
      next->step = whole_row_step(row("step-2"));
      mark_followed(*save, next);
      e.turn.lent = next;
      hold_chat_for_turn_end_save(core, next, app);
      start_lent_save(core, next);
      // The act goes on a while under the entry's lock, past the ended save's look at it.
      std::this_thread::sleep_for(50ms);
      e.turn = TurnState{};
    });
    chat_writes_ended();
    if (c.disk_back) {
      EXPECT_TRUE(rec->named("session://turn_error").empty()) << "told of rows that were saved";
    } else {
      EXPECT_FALSE(rec->named("session://turn_error").empty()) << "the user was not told of the unsaved rows";
    }
    disk = fail("released");
    EXPECT_TRUE(m->save_kept_unsaved(app).empty());
    std::vector<std::string> ids;
    for (const auto& r : load_messages(meta.id)) ids.push_back(r.id);
    EXPECT_EQ(ids, c.journal);
  }
}

// A tool's step the disk refused because the row it changes, which the entry kept, could not be written first: the
// entry keeps that row as the step changes it, never the step's own row in its place, so the row's time and error
// mark stay. The disk that takes the step's save writes the same.
TEST_F(KeptSaves, AStepTheDiskRefusedKeepsTheRowItChangesAsItChangesIt) {
  struct Case {
    const char* name;
    bool disk_refuses;
  };
  const Case cases[] = {{"the disk refuses the step's save", true}, {"the disk takes it", false}};
  SessionCore& core = test::core_of(*m);
  const UtcTime started_at = std::chrono::sys_days{std::chrono::January / 1 / 2026};
  bool first = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    new_chat_unless_first(first);
    ChatMessageStored started = row_of("tool-1", "tool", "tool_step|started");
    started.createdAt = started_at;
    started.isError = true;
    live().unsaved_rows = {started};
    live().pending_save_error = "the disk is full";
    Result<StoreLock> disk = fail("not held");
    if (c.disk_refuses) {
      disk = StoreLock::acquire(*messages_path(meta.id));
      ASSERT_TRUE(disk);
    }
    live().turn.turn_id = "turn-1";
    ChatMessageStored completed = row_of("tool-1", "tool", "tool_step|completed");
    completed.createdAt = utc_now();
    const auto edit = [](ChatMessageStored& r) {
      r.content = "tool_step|completed";
      return true;
    };
    std::shared_ptr<LentSave> save;
    tables(core).live.with([&](auto& slot) { save_step_row(*slot, app, StepWrite{completed, edit}, &save); });
    ASSERT_TRUE(save) << "the step was saved under the entry's lock";
    start_lent_save(core, save);
    ASSERT_TRUE(soon([&] { return save->ended.load(); }, 10s));
    chat_writes_ended();
    disk = fail("released");
    std::shared_ptr<LentSave> next_save = lend_turn_row(live(), row_of("next-1", "user"));
    ASSERT_TRUE(next_save);
    start_lent_save(core, next_save);
    ASSERT_TRUE(await_lent_row(next_save));
    chat_writes_ended();
    take_back_lent_save(live());
    EXPECT_TRUE(live().unsaved_rows.empty());
    const std::vector<ChatMessageStored> journal = load_messages(meta.id);
    ASSERT_EQ(journal.size(), 2u);
    EXPECT_EQ(journal[0].id, "tool-1");
    EXPECT_EQ(journal[0].content, "tool_step|completed");
    EXPECT_EQ(journal[0].createdAt, started_at) << "the step's own row went in place of the row it changes";
    EXPECT_TRUE(journal[0].isError);
    EXPECT_EQ(journal[1].id, "next-1");
  }
}

// A let-go save carrying a row the save before it on its chain could not write (a tool's row as it started), still
// behind a slow command on the chat's writer when its entry saves again in its place and then writes the row's newer
// copy: it never runs, so the older copy does not go over the newer. Left to the writer, it writes what it carries.
TEST_F(KeptSaves, ALetGoSaveItsEntrySavedAgainNeverWritesWhatItCarriedOverANewerCopy) {
  struct Case {
    const char* name;
    bool entry_saves_again;
    const char* tool_row;
  };
  const Case cases[] = {
      {"saved again by its entry while it waits", true, "the tool completed"},
      {"left to the chat's writer", false, "the tool started"},
  };
  SessionCore& core = test::core_of(*m);
  ChatJournalWriters& writers = tables(core).journal_writers;
  const auto row = [](const std::string& id, const std::string& content) { return row_of(id, "assistant", content); };
  bool first = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    new_chat_unless_first(first);
    // The slow command ahead of it, let go when the case ends whatever it found.
    struct LetGo {
      std::promise<void> p;
      bool gone = false;
      void now() {
        if (!std::exchange(gone, true)) p.set_value();
      }
      ~LetGo() { now(); }
    } slow;
    std::shared_future<void> gate = slow.p.get_future().share();
    ASSERT_TRUE(writers.submit(meta.id, [gate] { gate.wait(); }));
    live().turn.turn_id = "turn-1";
    std::shared_ptr<LentSave> save = new_lent_save(live());
    save->texts_let_go = true;
    save->step = whole_row_step(row("step-2", "the step after the tool"));
    save->carried.push_back(row("tool-1", "the tool started"));
    live().turn.lent = save;
    start_lent_save(core, save);
    if (c.entry_saves_again) {
      tables(core).live.with(
          [&](auto& slot) { EXPECT_TRUE(save_turn_row(*slot, row("tool-1", "the tool completed"))); });
    }
    slow.now();
    chat_writes_ended();
    take_back_lent_save(live());
    std::vector<std::pair<std::string, std::string>> journal;
    for (const auto& r : load_messages(meta.id)) journal.emplace_back(r.id, r.content);
    const std::vector<std::pair<std::string, std::string>> want = {{"tool-1", c.tool_row},
                                                                   {"step-2", "the step after the tool"}};
    EXPECT_EQ(journal, want);
  }
}

// A let-go save whose turn is then moved out of its entry (its agent's end), still lent there: its end gives what it
// could not write back to the entry, and the moved turn's take-back of it keeps none again, so the row is kept,
// written and told once.
TEST_F(KeptSaves, ARowALetGoSaveGaveBackIsNotKeptAgainByItsMovedTurn) {
  SessionCore& core = test::core_of(*m);
  ChatMessageStored step;
  step.id = "step-1";
  step.role = "assistant";
  step.content = "the tool's step";
  auto disk = StoreLock::acquire(*messages_path(meta.id));
  ASSERT_TRUE(disk);
  live().turn.turn_id = "turn-1";
  std::shared_ptr<LentSave> save = lend_turn_row(live(), step);
  ASSERT_TRUE(save);
  start_lent_save(core, save);
  ASSERT_TRUE(soon([&] {
    std::lock_guard<std::mutex> g(save->mu);
    return save->began;
  }));
  SessionEntry moved;
  tables(core).live.with([&](auto& slot) {
    hold_chat_for_turn_end_save(core, save, app);
    moved = take_turn_for_save_after_move(core, *slot);
  });
  ASSERT_EQ(moved.turn.lent, save);
  ChatJournalWriters& writers = tables(core).journal_writers;
  for (auto last = writers.last_of(meta.id); last; last = writers.last_of(meta.id))
    ASSERT_TRUE(last->wait_until(Clock::now() + 30s));
  disk = fail("released");
  take_back_lent_save(moved);
  EXPECT_TRUE(moved.unsaved_rows.empty()) << "the moved turn kept the row its save gave back";
  hand_kept_rows_after_saves(core, moved);
  ASSERT_EQ(live().unsaved_rows.size(), 1u);
  EXPECT_EQ(live().unsaved_rows[0].id, "step-1");
  const auto named = m->save_kept_unsaved(app);
  EXPECT_TRUE(named.empty());
  std::vector<std::string> ids;
  for (const auto& r : load_messages(meta.id)) ids.push_back(r.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"step-1"}));
}

// A store write that comes while a pass runs, after that pass tried a chat's rows and before it ends,
// starts one more pass: the disk may have been mended in between, and the rows would otherwise wait for
// the next write. The pass is held at the kept table (the test holds its lock) after its try of the live
// chat's row.
TEST_F(KeptSaves, AWriteWhileAPassRunsStartsAnotherOnceItEnds) {
  const fs::path lock = fs::path(*messages_path(meta.id)).string() + ".lock";
  fs::create_directories(lock);
  ChatMessageStored row;
  row.id = "kept-1";
  row.role = "user";
  row.content = "kept prompt";
  live().unsaved_rows.push_back(row);
  live().pending_save_error = "the disk is full";
  note_kept_unsaved();
  m->save_kept_unsaved_after_store_writes();
  tables(test::core_of(*m)).kept.with([&](std::map<std::string, ChatKeptRows>&) {
    ASSERT_TRUE(create_session_record(std::nullopt, std::string("First write"), false));
    std::this_thread::sleep_for(300ms);  // the pass tries the row, refused, then waits for this lock
    fs::remove(lock);
    ASSERT_TRUE(create_session_record(std::nullopt, std::string("Second write"), false));
  });
  EXPECT_TRUE(soon([&] { return load_messages(meta.id).size() == 1; }, 5s)) << "the mended row waits for a later write";
}

// Beside it: the rows a deleted chat kept are dropped, and nothing of the chat is written again, whether its
// entry had left the tables or is still live (an idle connected chat keeps its entry through a delete); the
// pass names no deleted chat as keeping rows.
TEST_F(KeptSaves, TheRowsADeletedChatKeptAreNeverWritten) {
  for (const bool entry_left : {true, false}) {
    SCOPED_TRACE(entry_left ? "the entry left the tables" : "the entry is still live");
    plant_live_chat();
    ChatMessageStored row;
    row.id = "kept-1";
    row.role = "user";
    row.content = "kept prompt";
    live().unsaved_rows.push_back(row);
    live().pending_save_error = "the disk is full";
    if (entry_left) demote_live_session(test::core_of(*m));
    ASSERT_TRUE(m->delete_session(app, meta.id));
    EXPECT_TRUE(m->save_kept_unsaved(app).empty()) << "a deleted chat was named as keeping rows";
    EXPECT_FALSE(fs::exists(*session_dir(meta.id)));
    if (!entry_left) {
      EXPECT_TRUE(live().unsaved_rows.empty());
    }
  }
}

// The pass takes a chat's kept rows out of the table and writes them with no table lock held; here its write
// waits for the journal's lock, which the test holds past the lock's time, so the write fails and the rows
// are put back. Meanwhile: another chat's entry takes back what its chat kept at once; this chat's own
// entry waits for its rows and gets them back before its own; a newer copy handed over meanwhile is the
// one kept; a delete that goes through meanwhile drops them for good.
TEST_F(KeptSaves, APassWritesAChatsKeptRowsOutsideTheTableAndPutsBackOnlyWhatFailed) {
  struct Case {
    const char* what;
    std::function<void(const std::string& sid)> meanwhile;  // while the pass writes
    std::function<void(const std::string& sid)> then;       // once it has put back what failed
  };
  const auto row = [](const char* id, const char* content) {
    ChatMessageStored r;
    r.id = id;
    r.role = "user";
    r.content = content;
    return r;
  };
  const auto kept_of = [&](const std::string& sid) {
    std::vector<std::string> out;
    tables(test::core_of(*m)).kept.with([&](std::map<std::string, ChatKeptRows>& kept) {
      if (auto it = kept.find(sid); it != kept.end())
        for (const auto& r : it->second.rows) out.push_back(r.id + ":" + r.content);
    });
    return out;
  };
  std::optional<std::thread> own_take;
  std::optional<SessionEntry> own_entry;
  std::atomic<bool> own_taken{false};
  const auto end_own_take = [&] {
    if (own_take && own_take->joinable()) own_take->join();
    own_take.reset();
  };
  const Case cases[] = {
      {"another chat's entry takes back at once",
       [&](const std::string&) {
         SessionEntry other = new_session_entry("other-chat", "label-2", SessionMeta{});
         const auto asked = std::chrono::steady_clock::now();
         take_chat_kept_rows(test::core_of(*m), other);
         EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s) << "held by the other chat's save";
       },
       [&](const std::string& sid) { EXPECT_EQ(kept_of(sid), std::vector<std::string>{"kept-1:old"}); }},
      {"its own entry waits and takes them back before its own",
       [&](const std::string& sid) {
         own_entry.emplace(new_session_entry(sid, "label-2", SessionMeta{}));
         own_entry->unsaved_rows.push_back(row("own-1", "its own"));
         own_take.emplace([&] {
           take_chat_kept_rows(test::core_of(*m), *own_entry);
           own_taken = true;
         });
         std::this_thread::sleep_for(300ms);
         EXPECT_FALSE(own_taken.load()) << "the entry took its chat's rows while they were being written";
       },
       [&](const std::string& sid) {
         end_own_take();
         std::vector<std::string> got;
         for (const auto& r : own_entry->unsaved_rows) got.push_back(r.id);
         EXPECT_EQ(got, (std::vector<std::string>{"kept-1", "own-1"}));
         EXPECT_TRUE(kept_of(sid).empty());
       }},
      {"a newer copy handed over meanwhile is the one kept",
       [&](const std::string& sid) {
         SessionEntry leaving = new_session_entry(sid, "label-2", SessionMeta{});
         leaving.unsaved_rows = {row("kept-1", "new"), row("kept-2", "next")};
         hand_kept_rows_to_chat(test::core_of(*m), leaving);
       },
       [&](const std::string& sid) {
         EXPECT_EQ(kept_of(sid), (std::vector<std::string>{"kept-1:new", "kept-2:next"}));
       }},
      {"a delete meanwhile drops them",
       [&](const std::string& sid) { own_take.emplace([&, sid] { EXPECT_TRUE(m->delete_session(app, sid)); }); },
       [&](const std::string& sid) {
         end_own_take();
         EXPECT_TRUE(m->save_kept_unsaved(app).empty()) << "a deleted chat was named as keeping rows";
         EXPECT_TRUE(kept_of(sid).empty());
         EXPECT_FALSE(fs::exists(*session_dir(sid)));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    end_own_take();
    own_entry.reset();
    own_taken = false;
    auto rec = create_session_record(std::nullopt, std::string("Kept"), false);
    ASSERT_TRUE(rec);
    const std::string sid = rec->id;
    tables(test::core_of(*m)).kept.with([&](std::map<std::string, ChatKeptRows>& kept) {
      kept[sid].rows.push_back(row("kept-1", "old"));
    });
    auto held = StoreLock::acquire(*messages_path(sid));
    ASSERT_TRUE(held);
    std::thread pass([&] { (void)m->save_kept_unsaved(app); });
    EXPECT_TRUE(soon([&] {
      return tables(test::core_of(*m)).kept.with([&](std::map<std::string, ChatKeptRows>& kept) {
        auto it = kept.find(sid);
        return it != kept.end() && it->second.saving;
      });
    })) << "the pass never took the rows out";
    c.meanwhile(sid);
    pass.join();
    held = fail("released");
    c.then(sid);
    EXPECT_TRUE(load_messages(sid).empty()) << "a row was written past the journal's lock";
    tables(test::core_of(*m)).kept.with([](std::map<std::string, ChatKeptRows>& kept) { kept.clear(); });
  }
  end_own_take();
}

using KeptSavesDeathTest = KeptSaves;

// The pass's wait for a chat's rows and its writes hold no table lock: a caller that holds one is stopped,
// with the lock named, before a disk's time is spent under it.
TEST_F(KeptSavesDeathTest, APassUnderATableLockAbortsNamingIt) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  tables(test::core_of(*m)).kept.with([&](std::map<std::string, ChatKeptRows>& kept) {
    kept[meta.id].rows.push_back(ChatMessageStored{});
  });
  EXPECT_DEATH(tables(test::core_of(*m)).prewarm.with([&](auto&) { (void)m->save_kept_unsaved(app); }),
               "lock held across .*: pre-warm slot is held");
}

}  // namespace
}  // namespace morvet
