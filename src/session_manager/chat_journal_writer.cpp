// The one writer of each chat's journal: a queue per chat, drained on one thread of the turns at a time.
#include "session_manager/chat_journal_writer.hpp"

#include <exception>

#include <fmt/format.h>

#include "core/logging.hpp"
#include "core/long_wait.hpp"
#include "session_manager/lock_order.hpp"

namespace morvet {

namespace {
constexpr const char* kJournalWriterTarget = "morvet_gui_lib::session_manager::chat_journal_writer";
// How long a command waits for a place in a full queue: one slow disk's saves, as the acts' own waits are bounded.
constexpr std::chrono::seconds kQueueRoomWait{30};
// The chat whose sequence this thread runs, while it runs one of its commands.
thread_local std::string draining_chat;
}  // namespace

bool JournalTicket::wait_until(Instant bound) {
  expect_no_table_lock("a wait for a command of a chat's journal writer");
  std::unique_lock<std::mutex> g(mu_);
  return cv_.wait_until(g, bound, [&] { return done_; });
}

bool JournalTicket::done() const {
  std::lock_guard<std::mutex> g(mu_);
  return done_;
}

void JournalTicket::finish() {
  {
    std::lock_guard<std::mutex> g(mu_);
    done_ = true;
  }
  cv_.notify_all();
}

Status QueuedJournalWrite::await(std::chrono::seconds bound, std::string_view what) const {
  // A slow disk's waiting writes do not take the pool's threads from other acts.
  LongWait waiting;
  if (!ticket->wait_until(Clock::now() + bound)) {
    log::warn(kJournalWriterTarget, "journal: {} is still being saved after {} s chat={}", what, bound.count(), chat);
    return fail(fmt::format("{} is still being saved after {} s", what, bound.count()));
  }
  return *status;
}

ChatJournalWriters::ChatJournalWriters(ThreadGroup& threads) : threads_(threads) {}

Result<std::shared_ptr<JournalTicket>> ChatJournalWriters::submit(const std::string& chat, Command command) {
  return queue(chat, std::move(command), WhenFull::WaitForRoom);
}

Result<std::shared_ptr<JournalTicket>> ChatJournalWriters::submit_if_room(const std::string& chat, Command command) {
  return queue(chat, std::move(command), WhenFull::Refuse);
}

Result<std::shared_ptr<JournalTicket>> ChatJournalWriters::submit_joining_last_place(const std::string& chat,
                                                                                     Command command) {
  return queue(chat, std::move(command), WhenFull::JoinLastPlace);
}

Result<std::shared_ptr<JournalTicket>> ChatJournalWriters::queue(const std::string& chat, Command command,
                                                                 WhenFull when_full) {
  const bool wait_for_room = when_full == WhenFull::WaitForRoom;
  auto ticket = std::make_shared<JournalTicket>();
  bool start = false;
  // A command of the chat's own sequence joins its queue past the cap: the room it would wait for only this
  // sequence makes. Each command hands over a few that follow it, each of those at most its own next one (a look
  // put off goes again in its own place), so the queue stays within the chains under way.
  const bool own = on_sequence_of(chat);
  {
    std::unique_lock<std::mutex> g(state_->mu);
    const auto full = [&] {
      auto it = state_->chats.find(chat);
      return !own && it != state_->chats.end() && it->second.places >= kQueueCap;
    };
    // A full queue is running, so the command joined to its last place needs no thread of its own.
    const bool joined = when_full == WhenFull::JoinLastPlace && full();
    if (full() && when_full == WhenFull::Refuse) {
      log::warn(kJournalWriterTarget, "journal: chat {}'s writer holds {} saves; a save is refused", chat, kQueueCap);
      return fail("the chat's journal writer is full");
    }
    if (!joined && full()) {
      expect_no_table_lock("a wait for a place in a chat's journal queue");
      if (!state_->room.wait_for(g, kQueueRoomWait, [&] { return !full(); })) {
        log::warn(kJournalWriterTarget, "journal: chat {}'s writer still holds {} saves after {} s; a save is refused",
                  chat, kQueueCap, kQueueRoomWait.count());
        return fail("the chat's journal writer is full");
      }
    }
    ChatQueue& q = state_->chats[chat];
    q.waiting.push_back(Queued{std::move(command), ticket, joined});
    if (!joined) ++q.places;
    q.last = ticket;
    if (!q.running) q.running = start = true;
    if (start && !wait_for_room) {
      // A caller under a table lock may not run the chat's commands itself (their looks at the entry would wait
      // for that lock): its sequence starts while no other command can join it, and with no thread its command
      // is taken back and refused, as a full queue refuses it.
      std::shared_ptr<State> state = state_;
      if (auto started = threads_.start("journal-save", "journal save", [state, chat] { drain(state, chat); });
          !started) {
        state_->chats.erase(chat);
        log::warn(kJournalWriterTarget, "journal: no thread for chat {}'s writer ({}); a save is refused", chat,
                  started.error());
        return fail("the chat's journal writer has no thread");
      }
      return ticket;
    }
  }
  if (!start) return ticket;
  std::shared_ptr<State> state = state_;
  if (auto started = threads_.start("journal-save", "journal save", [state, chat] { drain(state, chat); }); !started) {
    // No thread: the chat's commands run here, in their order, as they would have there.
    log::warn(kJournalWriterTarget, "journal: no thread for chat {}'s writer ({}); its saves run on the caller's", chat,
              started.error());
    drain(state_, chat);
  }
  return ticket;
}

Result<QueuedJournalWrite> ChatJournalWriters::submit_write(const std::string& chat, std::function<Status()> write,
                                                            bool wait_for_room) {
  auto status = std::make_shared<Status>(fail("the write did not run"));
  auto queued = queue(
      chat, [write = std::move(write), status] { *status = write(); },
      wait_for_room ? WhenFull::WaitForRoom : WhenFull::Refuse);
  if (!queued) return fail(queued.error());
  return QueuedJournalWrite{chat, std::move(*queued), std::move(status)};
}

std::shared_ptr<JournalTicket> ChatJournalWriters::last_of(const std::string& chat) const {
  std::lock_guard<std::mutex> g(state_->mu);
  auto it = state_->chats.find(chat);
  return it == state_->chats.end() ? nullptr : it->second.last;
}

bool ChatJournalWriters::on_sequence_of(const std::string& chat) { return !chat.empty() && draining_chat == chat; }

bool ChatJournalWriters::await_handed_over(const std::string& chat, Instant until) const {
  if (on_sequence_of(chat)) return true;
  std::shared_ptr<JournalTicket> last = last_of(chat);
  return !last || last->wait_until(until);
}

void ChatJournalWriters::drain(const std::shared_ptr<State>& state, const std::string& chat) {
  for (;;) {
    Queued next;
    {
      std::lock_guard<std::mutex> g(state->mu);
      auto it = state->chats.find(chat);
      if (it == state->chats.end()) return;
      if (it->second.waiting.empty()) {
        // Its last command has run: the chat's place goes, and its next command starts a sequence again.
        state->chats.erase(it);
        return;
      }
      next = std::move(it->second.waiting.front());
      it->second.waiting.pop_front();
      if (!next.joined) --it->second.places;
    }
    state->room.notify_all();
    draining_chat = chat;
    try {
      next.command();
    } catch (const std::exception& ex) {
      log::error(kJournalWriterTarget, "journal: a save of chat {} threw: {}", chat, ex.what());
    }
    draining_chat.clear();
    next.ticket->finish();
  }
}

}  // namespace morvet
