// The one writer of each chat's journal: the chat's saves, run one at a time in the order they were handed over.
#pragma once
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "core/thread_group.hpp"
#include "core/time_format.hpp"
#include "session_manager/types.hpp"

namespace morvet {

// Ends once its command has run: what an act that must answer after its rows are saved waits for, with no lock
// held and within a bound.
class JournalTicket {
 public:
  // Whether the command has run by `bound`. The caller holds no table lock.
  bool wait_until(Instant bound);
  bool done() const;

 private:
  friend class ChatJournalWriters;
  void finish();
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
};

// A write handed to a chat's writer: its status is read once its ticket has ended.
struct QueuedJournalWrite {
  std::string chat;
  std::shared_ptr<JournalTicket> ticket;
  std::shared_ptr<Status> status;

  // The write's status once it has run within `bound`, waited for with no table lock held; otherwise that `what`
  // is still being saved (logged): the write stays in its place and runs later, with what it owns.
  Status await(std::chrono::seconds bound, std::string_view what) const;
};

// The writers of every chat's journal. A chat's commands run on one sequence, on a thread of `threads` (the
// turns', which the exit waits for), each after the one handed over before it; two chats' never wait on each
// other. A chat's sequence ends when its queue is empty and starts again with its next command.
class ChatJournalWriters {
 public:
  using Command = std::function<void()>;

  explicit ChatJournalWriters(ThreadGroup& threads);
  ChatJournalWriters(const ChatJournalWriters&) = delete;
  ChatJournalWriters& operator=(const ChatJournalWriters&) = delete;

  // Queues `command` to the chat's writer; its ticket. At most kQueueCap places wait per chat (a command joined to the
  // one before takes none): the next waits, with no table lock held, at most 30 s for a place, and is then refused
  // (logged). With no thread to start the chat's sequence, its commands run here. A command handed over by one of the
  // chat's own commands never waits and is never refused for room: it goes behind the rest.
  Result<std::shared_ptr<JournalTicket>> submit(const std::string& chat, Command command);

  // The same for a caller under a table lock: a full queue refuses the command at once instead of waiting (but
  // for one of the chat's own commands), and so does a sequence no thread can start. It is never run here.
  Result<std::shared_ptr<JournalTicket>> submit_if_room(const std::string& chat, Command command);

  // The same for a turn's end handing the saves its turn holds to the chat's writer under a table lock, each behind
  // the one before: a full queue takes the command into its last place instead of refusing it, to run right after
  // the command there. So none of them is made under the lock or lands ahead of those handed over before it. What
  // joins a place is only what the chat held already, so the queue's places stay within the cap. Refused only by a
  // sequence no thread can start.
  Result<std::shared_ptr<JournalTicket>> submit_joining_last_place(const std::string& chat, Command command);

  // `write` queued as a command (submit, or submit_if_room under a table lock); its status for the caller to await.
  Result<QueuedJournalWrite> submit_write(const std::string& chat, std::function<Status()> write,
                                          bool wait_for_room = true);

  // The ticket of the chat's last command handed over so far (all before it have run when it ends); none when
  // nothing of the chat is queued or running.
  std::shared_ptr<JournalTicket> last_of(const std::string& chat) const;

  // Waits, with no table lock held and never past `until`, until every command handed to the chat's writer so
  // far has run; whether they have. On the chat's own sequence every command before has run and those after
  // wait for it: no wait.
  bool await_handed_over(const std::string& chat, Instant until) const;

  // Whether this thread runs one of the chat's commands: a save of the chat not begun then waits for it.
  static bool on_sequence_of(const std::string& chat);

  static constexpr size_t kQueueCap = 256;

 private:
  // What a command does when the chat's queue is full.
  enum class WhenFull { WaitForRoom, Refuse, JoinLastPlace };
  struct Queued {
    Command command;
    std::shared_ptr<JournalTicket> ticket;
    // Runs in the place of the command before it (submit_joining_last_place): it takes none of its own.
    bool joined = false;
  };
  struct ChatQueue {
    std::deque<Queued> waiting;
    // The places `waiting` takes: its commands but those joined to the one before.
    size_t places = 0;
    bool running = false;
    std::shared_ptr<JournalTicket> last;
  };
  struct State {
    mutable std::mutex mu;
    std::condition_variable room;
    std::map<std::string, ChatQueue> chats;
  };
  static void drain(const std::shared_ptr<State>& state, const std::string& chat);
  Result<std::shared_ptr<JournalTicket>> queue(const std::string& chat, Command command, WhenFull when_full);

  ThreadGroup& threads_;
  // Shared with the running sequences, which may outlive the tables that own this.
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace morvet
