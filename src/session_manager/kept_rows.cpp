// The rows chats keep unsaved: their hand-over between an entry and its chat, and the pass that saves them
// again, started by the stores' writes.
#include "session_manager/kept_rows.hpp"
#include "session_manager/exit_cut_save.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <utility>

#include "core/logging.hpp"
#include "core/one_shot.hpp"
#include "core/store_write_notice.hpp"
#include "net/runtime.hpp"
#include "session_manager/lent_save_parts.hpp"
#include "session_manager/lent_save_waits.hpp"
#include "session_manager/live_settings.hpp"
#include "session_manager/tables.hpp"
#include "session_manager/turn_journal.hpp"
#include "session_manager/turn_rows.hpp"
#include "session_manager/writer_look.hpp"
#include "stores/session_writes.hpp"

namespace morvet {

namespace {
constexpr const char* kKeptRowsTarget = "morvet_gui_lib::session_manager::kept_rows";
// How long an act of the chat waits, with no lock held, for its saves past its entry (one write each, held by a
// slow disk at most this long before the act goes on and its new entry waits for them as before).
constexpr std::chrono::seconds kChatSavesWait{30};

using KeptState = KeptRowsTier::State;

// Whether the chat's rows are in the table, not out with a pass that writes them.
bool kept_rows_in(const KeptState& kept, const std::string& session_id) {
  auto it = kept.find(session_id);
  return it == kept.end() || (!it->second.saving && it->second.saves_after_move == 0);
}

// The chat's place in the table goes once nothing is kept, saved or claimed there.
void forget_if_done(KeptState& kept, KeptState::iterator it) {
  const ChatKeptRows& chat = it->second;
  if (chat.rows.empty() && chat.saves_after_move == 0 && !chat.saving && chat.claims == 0) kept.erase(it);
}

// A chat's rows a save took out and could not write, put back before those handed over meanwhile, which are
// newer: a row handed again meanwhile is the newer copy and stays as it is. The rows of a chat whose delete
// went through meanwhile are dropped with the rest of what it kept.
void put_back_kept_rows(KeptState& kept, const std::string& session_id, std::vector<ChatMessageStored> failed) {
  auto it = kept.find(session_id);
  ChatKeptRows& chat = it->second;
  chat.saving = false;
  for (auto& row : chat.rows) keep_row_in_order(failed, std::move(row));
  chat.rows = std::move(failed);
  if (!chat.rows.empty() && chat_deleted(session_id)) {
    log::warn(kKeptRowsTarget, "journal: chat {} was deleted; its {} kept row(s) are dropped", session_id,
              chat.rows.size());
    chat.rows.clear();
  }
  forget_if_done(kept, it);
}

// Saves the rows of chats no tier holds, in order, each chat's until one fails; what is left is kept. Each
// chat's rows are taken out of the table and written with no table lock held, so a connect of any other
// chat goes on meanwhile; a new entry of this chat waits for them to be put back, then takes back only what
// is still unsaved, so its own rows come after them.
void save_chat_kept_rows(SessionCore& m, std::vector<KeptUnsaved>& left) {
  KeptRowsTier& tier = tables(m).kept;
  std::vector<std::string> ids;
  tier.with([&](KeptState& kept) {
    for (const auto& [id, chat] : kept) ids.push_back(id);
  });
  for (const auto& id : ids) {
    // Another pass (the exit's beside the stores' one) may have this chat's rows out: its write ends first.
    std::optional<ChatKeptRows> taken =
        tier.with_when([&](const KeptState& kept) { return kept_rows_in(kept, id); },
                       [&](KeptState& kept) -> std::optional<ChatKeptRows> {
                         auto it = kept.find(id);
                         // Claimed by an act making the chat's next entry: that entry takes them as they are.
                         if (it == kept.end() || it->second.claims > 0) return std::nullopt;
                         ChatKeptRows out{std::exchange(it->second.rows, {}), it->second.error, false};
                         it->second.saving = true;
                         return out;
                       });
    if (!taken) continue;
    expect_no_table_lock("a save of the rows a chat keeps");
    const Status saved = save_rows_a_chat_keeps(id, taken->rows);
    tier.with([&](KeptState& kept) {
      put_back_kept_rows(kept, id, std::move(taken->rows));
      auto it = kept.find(id);
      if (it == kept.end()) return;
      if (!saved) it->second.error = saved.error();
      left.push_back(KeptUnsaved{id, it->second.rows.size(), false, it->second.error});
    });
  }
}
}  // namespace

void hand_kept_rows_to_chat(SessionCore& m, SessionEntry& e) {
  if (e.unsaved_rows.empty()) return;
  const std::string error = kept_rows_failure(e);
  const size_t count = e.unsaved_rows.size();
  tables(m).kept.with([&](KeptState& kept) {
    ChatKeptRows& chat = kept[e.session_id];
    for (auto& row : e.unsaved_rows) keep_row_in_order(chat.rows, std::move(row));
    if (!error.empty()) chat.error = error;
  });
  e.unsaved_rows.clear();
  e.pending_save_error.reset();
  note_kept_unsaved();
  log::info(kKeptRowsTarget, "journal: chat {} keeps {} unsaved row(s) past its entry", e.session_id, count);
}

void hold_chat_rows_for_saves(SessionCore& m, const std::string& session_id) {
  tables(m).kept.with([&](KeptState& kept) { ++kept[session_id].saves_after_move; });
}

void hand_kept_rows_after_saves(SessionCore& m, SessionEntry& e) {
  const std::string error = kept_rows_failure(e);
  const size_t count = e.unsaved_rows.size();
  tables(m).kept.with([&](KeptState& kept) {
    auto it = kept.find(e.session_id);
    if (it == kept.end()) return;
    ChatKeptRows& chat = it->second;
    --chat.saves_after_move;
    // With no save let go still held, none gives rows back after those.
    if (chat.saves_after_move == 0) chat.given_back.clear();
    for (auto& row : e.unsaved_rows) keep_row_in_order(chat.rows, std::move(row));
    if (!error.empty() && count > 0) chat.error = error;
    forget_if_done(kept, it);
  });
  e.unsaved_rows.clear();
  e.pending_save_error.reset();
  if (count == 0) return;
  note_kept_unsaved();
  log::info(kKeptRowsTarget, "journal: chat {} keeps {} unsaved row(s) past its entry", e.session_id, count);
}

void release_chat_rows_hold(SessionCore& m, const std::string& session_id) {
  SessionEntry none;
  none.session_id = session_id;
  hand_kept_rows_after_saves(m, none);
}

SessionEntry take_turn_for_save_after_move(SessionCore& m, SessionEntry& e) {
  SessionEntry saver;
  saver.session_id = e.session_id;
  saver.meta = e.meta;
  saver.persist_interval = e.persist_interval;
  saver.turn = std::move(e.turn);
  e.turn = TurnState{};
  saver.unsaved_rows = std::exchange(e.unsaved_rows, {});
  saver.pending_save_error = std::exchange(e.pending_save_error, std::nullopt);
  saver.save_error = e.save_error;
  hold_chat_rows_for_saves(m, e.session_id);
  return saver;
}

namespace {
void save_moved_turn(SessionCore& m, SessionEntry& e) {
  expect_no_table_lock("a turn's save after its move");
  await_own_lent_save(e);
  persist_streaming_message(e, true, false);
  hand_kept_rows_after_saves(m, e);
}
}  // namespace

std::shared_ptr<JournalTicket> save_turn_after_move(SessionCore& m, SessionEntry e) {
  auto moved = std::make_shared<SessionEntry>(std::move(e));
  const std::string sid = moved->session_id;
  auto queued = tables(m).journal_writers.submit(sid, [weak = m.weak_from_this(), moved] {
    if (auto core = weak.lock()) save_moved_turn(*core, *moved);
  });
  if (queued) return *queued;
  save_moved_turn(m, *moved);
  return nullptr;
}

ChatRowsClaim await_chat_saves(SessionCore& m, const std::string& session_id) {
  const auto until = std::chrono::steady_clock::now() + kChatSavesWait;
  const bool in =
      tables(m).kept.with_when_until([&](const KeptState& kept) { return kept_rows_in(kept, session_id); }, until,
                                     [&](KeptState& kept, bool ready) {
                                       ++kept[session_id].claims;
                                       return ready;
                                     });
  if (!in)
    log::warn(kKeptRowsTarget, "journal: chat {}'s saves past its entry still run after {} s; its act goes on",
              session_id, kChatSavesWait.count());
  return ChatRowsClaim(std::shared_ptr<void>(nullptr, [weak = m.weak_from_this(), session_id](void*) {
    auto core = weak.lock();
    if (!core) return;
    tables(*core).kept.with([&](KeptState& kept) {
      auto it = kept.find(session_id);
      if (it == kept.end() || it->second.claims == 0) return;
      --it->second.claims;
      forget_if_done(kept, it);
    });
  }));
}

namespace {
// Rows a save the entry let go could not write (`from`), given back to the entry: after the rows it keeps that are
// older than them (`older`: those the save was to write first, and those saves let go before it could not write),
// before the rest, which are newer. A row the entry keeps under the same id stays in its place, as the newer copy
// unless it is one of the older.
void give_back_rows_in_place(SessionEntry& e, SessionEntry& from, const std::set<std::string>& older) {
  std::vector<ChatMessageStored> rows;
  size_t replaced = 0;
  for (auto& row : from.unsaved_rows) {
    auto kept = row_of_id(e.unsaved_rows, row.id);
    if (kept == e.unsaved_rows.end()) {
      rows.push_back(std::move(row));
    } else if (older.contains(row.id)) {
      *kept = std::move(row);
      ++replaced;
    }
  }
  from.unsaved_rows.clear();
  size_t at = 0;
  for (size_t i = 0; i < e.unsaved_rows.size(); ++i)
    if (older.contains(e.unsaved_rows[i].id)) at = i + 1;
  const size_t count = rows.size();
  e.unsaved_rows.insert(e.unsaved_rows.begin() + static_cast<std::ptrdiff_t>(at), std::make_move_iterator(rows.begin()),
                        std::make_move_iterator(rows.end()));
  if (!e.pending_save_error) e.pending_save_error = std::exchange(from.pending_save_error, std::nullopt);
  note_kept_unsaved();
  log::info(kKeptRowsTarget,
            "journal: chat {}'s entry takes back {} row(s) a save it let go could not write, and {} newer copy(ies) "
            "of rows it kept",
            e.session_id, count, replaced);
}
}  // namespace

void hold_chat_for_turn_end_save(SessionCore& m, const std::shared_ptr<LentSave>& save, AppHandle tell) {
  if (!save) return;
  const std::string sid = lent_save_chat(*save);
  hold_chat_rows_for_saves(m, sid);
  // A save still lent after this one carries the rows the entry keeps, and tells them once it has ended; a turn
  // begun since tells them at its end.
  const auto tell_for_entry = [tell](SessionEntry& e) {
    if (tell && !e.turn.turn_id && !lent_save_writing(e)) report_unsaved_answer(e, tell);
  };
  // The rows older than this save's own: those it writes first, which the entry keeps until it is taken back.
  auto older = std::make_shared<std::set<std::string>>();
  for (const auto& row : save->kept_first) older->insert(row.id);
  std::weak_ptr<SessionCore> weak = m.weak_from_this();
  when_lent_save_ends(save, [weak, sid, tell, tell_for_entry, older](std::vector<ChatMessageStored> left,
                                                                     std::string error, bool followed) {
    auto core = weak.lock();
    if (!core) return;
    auto kept = std::make_shared<SessionEntry>();
    kept->session_id = sid;
    kept->unsaved_rows = std::move(left);
    if (!kept->unsaved_rows.empty()) {
      kept->pending_save_error = std::move(error);
      // Told in the order the chat's writer ends its saves, which a look put off behind later ones does not keep:
      // what the saves let go before this one could not write is older than its rows.
      tables(*core).kept.with([&](KeptState& state) {
        ChatKeptRows& chat = state[sid];
        older->insert(chat.given_back.begin(), chat.given_back.end());
        for (const auto& row : kept->unsaved_rows) chat.given_back.push_back(row.id);
      });
      // The chat's entry, still in the tables (a turn's end or a stop lets the save go, not the chat), takes back
      // what it could not save in its place among the rows it keeps: its next save writes them in that order. Kept
      // for the chat instead, they would be written after the entry's newer rows. The chat's next entry waits for
      // the hold until they are in one place or the other.
      look_from_writer(
          weak, sid,
          [kept, tell_for_entry, older](SessionEntry& e) {
            give_back_rows_in_place(e, *kept, *older);
            tell_for_entry(e);
          },
          [weak, kept, tell] {
            auto core = weak.lock();
            if (!core) return;
            // No entry took them back (the chat was parked or let go meanwhile): told here, as the chat's.
            if (tell && !kept->unsaved_rows.empty()) report_unsaved_answer(*kept, tell);
            hand_kept_rows_after_saves(*core, *kept);
          });
      return;
    }
    hand_kept_rows_after_saves(*core, *kept);
    // Followed by a save of the entry's, that one tells, once it has run: the entry is looked at once.
    if (!tell || followed) return;
    look_from_writer(weak, sid, tell_for_entry, nullptr);
  });
}

void take_chat_kept_rows(SessionCore& m, SessionEntry& e) {
  // While a pass writes the chat's rows, they are neither here nor saved: the entry waits for them, so that
  // nothing of its own is saved before them.
  std::optional<ChatKeptRows> taken;
  const auto until = std::chrono::steady_clock::now() + kChatSavesWait;
  tables(m).kept.with_when_until(
      [&](const KeptState& kept) { return kept_rows_in(kept, e.session_id); }, until,
      [&](KeptState& kept, bool ready) {
        auto it = kept.find(e.session_id);
        if (it == kept.end()) return;
        if (!ready) {
          log::warn(kKeptRowsTarget, "journal: chat {}'s saves past its entry still run after {} s; its entry goes on",
                    e.session_id, kChatSavesWait.count());
          // Rows out with a pass are put back by it: the entry takes only what is in.
          if (it->second.saving) return;
        }
        taken = ChatKeptRows{std::exchange(it->second.rows, {}), std::exchange(it->second.error, {}), false};
        // Claims and saves still under way keep the chat's place, for the act and the saves that let go later.
        forget_if_done(kept, it);
      });
  if (!taken) return;
  // Kept before this entry was made: older than anything it keeps itself.
  for (auto& row : e.unsaved_rows) keep_row_in_order(taken->rows, std::move(row));
  e.unsaved_rows = std::move(taken->rows);
  if (!e.pending_save_error && !taken->error.empty()) e.pending_save_error = taken->error;
}

namespace {
// What a save of a copy of a chat's kept rows left: whether any was let go, and what the chat still keeps.
struct KeptCopySaved {
  bool mended = false;
  KeptUnsaved kept;
};

// The first `saved` rows of `copy` let go from the chat's entry, and what it still keeps counted in `out`. The store's
// text `rest` is the entry's only while a row of the copy that was not saved is still kept: a look put off behind
// the chat's later saves may find those rows saved since, and others kept for another reason.
void let_go_saved_rows(SessionEntry& e, std::span<const ChatMessageStored> copy, size_t saved, const Status& rest,
                       KeptCopySaved& out) {
  const auto unsaved = copy.subspan(saved);
  const bool still_kept = std::any_of(unsaved.begin(), unsaved.end(), [&](const ChatMessageStored& row) {
    return std::find(e.unsaved_rows.begin(), e.unsaved_rows.end(), row) != e.unsaved_rows.end();
  });
  out.mended = drop_saved_kept_rows(e, copy.first(saved), still_kept ? rest : Status{}) || saved > 0;
  out.kept.rows = e.unsaved_rows.size();
  if (out.kept.rows) out.kept.error = kept_rows_failure(e);
}

// The same once the entry has left the tables meanwhile: its rows went to its chat, where the saved ones are let go.
void let_go_chats_saved_rows(SessionCore& m, const std::string& id, std::span<const ChatMessageStored> saved) {
  tables(m).kept.with([&](KeptState& chats) {
    auto it = chats.find(id);
    if (it == chats.end() || it->second.saving) return;
    for (const auto& row : saved) std::erase(it->second.rows, row);
    forget_if_done(chats, it);
  });
}

// The rows of `copy` that were saved (all but the last `unsaved`, with the store's text `rest`) let go from the
// chat's entry, or from its chat once the entry has left the tables; what the chat still keeps is counted in `out`.
void let_go_saved_copy(SessionCore& m, const std::string& id, const std::vector<ChatMessageStored>& copy,
                       size_t unsaved, const Status& rest, KeptCopySaved& out) {
  const size_t saved = copy.size() - unsaved;
  if (!m.with_session_entry(id, [&](SessionEntry& e, SessionTier) { let_go_saved_rows(e, copy, saved, rest, out); }))
    let_go_chats_saved_rows(m, id, std::span(copy.data(), saved));
}

// What the chat's writer made of a copy's save, told once its rows are let go.
struct CopyLetGo {
  std::mutex mu;
  bool in_a_tier = false;
  KeptCopySaved saved;
  OneShot told;
};

// A copy of the rows of a chat in its turn, saved by the chat's writer behind the turn's saves handed over before,
// and let go from there through its look at the entry, which never waits on the writer for the entry's lock (a
// save of the turn that copies them again first writes them again, under their ids and in their place); waited for
// with no lock held. A write still held by the disk at the bound stays queued and lands in its place later:
// meanwhile its rows are counted as still kept.
void save_copy_by_writer(SessionCore& m, const std::string& id, std::vector<ChatMessageStored> copy,
                         KeptCopySaved& out) {
  auto rows = std::make_shared<const std::vector<ChatMessageStored>>(std::move(copy));
  auto done = std::make_shared<CopyLetGo>();
  done->saved = out;
  std::weak_ptr<SessionCore> weak = m.weak_from_this();
  auto handed = tables(m).journal_writers.submit_write(id, [weak, id, rows, done]() -> Status {
    std::vector<ChatMessageStored> left = *rows;
    const Status rest = save_rows_a_chat_keeps(id, left);
    const size_t saved = rows->size() - left.size();
    look_from_writer(
        weak, id,
        [rows, saved, rest, done](SessionEntry& e) {
          std::lock_guard<std::mutex> g(done->mu);
          done->in_a_tier = true;
          let_go_saved_rows(e, *rows, saved, rest, done->saved);
        },
        [weak, id, rows, saved, done] {
          bool in_a_tier = false;
          {
            std::lock_guard<std::mutex> g(done->mu);
            in_a_tier = done->in_a_tier;
          }
          if (!in_a_tier) {
            if (auto core = weak.lock()) let_go_chats_saved_rows(*core, id, std::span(rows->data(), saved));
          }
          done->told.tell();
        });
    return rest;
  });
  if (!handed) {
    // Refused by a writer whose queue stayed full: nothing was saved, and the entry is told why.
    let_go_saved_copy(m, id, *rows, rows->size(), Status(fail(handed.error())), out);
    return;
  }
  const auto until = std::chrono::steady_clock::now() + kChatSavesWait;
  (void)handed->await(kChatSavesWait, "the rows a chat keeps");
  if (handed->ticket->done() && done->told.wait_until(until)) {
    std::lock_guard<std::mutex> g(done->mu);
    out = done->saved;
    return;
  }
  (void)m.with_session_entry(id, [&](SessionEntry& e, SessionTier) {
    out.kept.rows = e.unsaved_rows.size();
    if (out.kept.rows) out.kept.error = kept_rows_failure(e);
  });
}
}  // namespace

std::vector<KeptUnsaved> save_kept_unsaved(SessionCore& m, const AppHandle& app) {
  SessionTables& t = tables(m);
  (void)take_kept_unsaved_note();
  std::vector<std::string> ids;
  const auto keeps = [](const SessionEntry& e) { return !e.unsaved_rows.empty() || !e.unsaved_settings.empty(); };
  t.live.with([&](auto& slot) {
    if (slot && keeps(*slot)) ids.push_back(slot->session_id);
  });
  t.background.with([&](auto& background) {
    for (const auto& [id, e] : background)
      if (keeps(e)) ids.push_back(id);
  });
  std::vector<KeptUnsaved> left;
  for (const auto& id : ids) {
    bool mended = false;
    KeptUnsaved kept{id, 0, false, {}};
    std::vector<ChatMessageStored> copy;
    bool by_writer = false;
    (void)m.with_session_entry(id, [&](SessionEntry& e, SessionTier) {
      if (e.unsaved_rows.empty()) return;
      // A cut turn's rows are the chat's writer's while the quit's cut writes them: taken back once written.
      if (!take_back_exit_cut(e) || lent_save_takes_kept_rows(e)) {
        // Saved by the chat's writer, first of the save lent with them; kept until the entry takes back what that
        // save could not write, and counted so meanwhile.
        kept.rows = e.unsaved_rows.size();
        kept.error = kept_rows_failure(e);
        return;
      }
      // A chat's rows are written from a copy once the tier's lock is let go: on a slow disk every other chat's
      // connect, send and state query would wait for each of those flushed writes. An idle chat's here; a chat in
      // its turn's by its writer, behind the turn's saves handed over before (a save of the turn lent after this
      // writes them first again, under their ids, and in their place).
      if (!exit_cut_begun()) {
        copy = e.unsaved_rows;
        by_writer = !kept_rows_save_alone(e);
        return;
      }
      const size_t before = e.unsaved_rows.size();
      mended = save_unsaved_rows(e) || e.unsaved_rows.size() < before;
      kept.rows = e.unsaved_rows.size();
      if (kept.rows) kept.error = kept_rows_failure(e);
    });
    if (!copy.empty()) {
      expect_no_table_lock("a save of the rows a chat keeps, from a copy");
      KeptCopySaved saved{false, kept};
      if (by_writer) {
        save_copy_by_writer(m, id, std::move(copy), saved);
      } else {
        std::vector<ChatMessageStored> left = copy;
        const Status rest = save_rows_a_chat_keeps(id, left);
        let_go_saved_copy(m, id, copy, left.size(), rest, saved);
      }
      mended = saved.mended;
      kept = std::move(saved.kept);
    }
    // Saved outside the entry's lock, as a setting's change is.
    if (auto settings = save_kept_live_settings(m, id); !settings) {
      kept.settings = true;
      if (kept.error.empty()) kept.error = settings.error();
    } else if (*settings) {
      mended = true;
    }
    if (mended) emit_session_refresh(m, app, id);
    if (kept.rows || kept.settings) left.push_back(std::move(kept));
  }
  save_chat_kept_rows(m, left);
  if (!left.empty()) note_kept_unsaved();
  return left;
}

namespace {
// The pass the store writes start: at most one queued and one running. A write that comes while a pass
// runs asks for one more after it, since that pass may have tried a chat's rows before the disk was mended
// and then leaves them kept; without it they would wait for the next write.
struct KeptRowsPass {
  std::mutex mu;
  bool queued = false;
  bool running = false;
  bool again = false;
  std::thread::id runner;  // the pass's own saves ask for no pass after it
};

void run_kept_rows_passes(const std::weak_ptr<SessionCore>& weak, const std::shared_ptr<KeptRowsPass>& pass) {
  for (;;) {
    {
      std::lock_guard g(pass->mu);
      pass->queued = false;
      pass->running = true;
      pass->again = false;
      pass->runner = std::this_thread::get_id();
    }
    if (auto core = weak.lock()) (void)save_kept_unsaved(*core, core->events_app());
    std::lock_guard g(pass->mu);
    if (!pass->again || !kept_unsaved_noted() || weak.expired()) {
      pass->running = false;
      return;
    }
  }
}
}  // namespace

void save_kept_unsaved_after_store_writes(const std::shared_ptr<SessionCore>& m) {
  std::weak_ptr<SessionCore> weak = m;
  auto pass = std::make_shared<KeptRowsPass>();
  // On the writer's thread, which may hold an entry's lock and the store's: only a look and a post (the
  // pass's own lock is held for a few assignments and guards nothing else).
  set_store_write_listener([weak, pass] {
    std::lock_guard g(pass->mu);
    if (pass->running) {
      if (std::this_thread::get_id() != pass->runner) pass->again = true;
      return;
    }
    if (pass->queued || !kept_unsaved_noted()) return;
    pass->queued = true;
    runtime::spawn_blocking([weak, pass] { run_kept_rows_passes(weak, pass); });
  });
}

}  // namespace morvet
