// The bridge's workers for chat turns and replies: a fixed number of threads behind bounded queues, one
// queue per chat in front of them, so that a busy chat holds one worker and never the others, and a
// flood is refused at once instead of holding the one who submits.
#pragma once
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace morvet {

inline constexpr size_t kBridgeTaskWorkers = 16;
// Tasks waiting in all, and per chat.
inline constexpr size_t kBridgeTaskBacklog = 256;
inline constexpr size_t kChatTaskBacklog = 16;
// Tasks of no chat (replies and commands) waiting, apart from the chats' backlog so turns never crowd
// them out; and the workers started for them alone when every other worker is busy with a turn.
inline constexpr size_t kBridgeReplyBacklog = 2048;
inline constexpr size_t kBridgeReplyWorkers = 2;
// How long a pool that goes waits for the tasks still running on its workers.
inline constexpr std::chrono::milliseconds kTaskPoolEndWait{2000};

enum class TaskQueued { Yes, Full, Closed };

class TaskPool {
 public:
  // The workers start as tasks need them, up to `workers`, and up to `reply_workers` more that take only
  // tasks of no chat.
  TaskPool(size_t workers, size_t backlog, size_t per_chat, std::string thread_name,
           size_t reply_backlog = kBridgeReplyBacklog, size_t reply_workers = kBridgeReplyWorkers);
  // Closes (the tasks waiting are dropped) and waits, at most kTaskPoolEndWait, for the running tasks
  // to end and the workers with them; the ones still running then are left to end on their own, with a
  // log line.
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // Queues `task` behind the earlier tasks of `chat`: the tasks of one chat run one at a time, in
  // order, and a worker only takes a chat with nothing running, so no worker ever waits for a chat.
  // Never waits: a full queue (the chat's or the whole) answers Full, a closed pool Closed. An
  // exception leaving a task is logged and ends only that task.
  TaskQueued submit(const std::string& chat, std::function<void()> task);
  // A task of no chat (a reply), taken by the next free worker before any chat's task; its queue is its
  // own, so chats' tasks never fill it. With a `key`, a task whose key is still waiting is taken as that
  // one (Yes): a chat's refusals while one waits become one reply.
  TaskQueued submit_reply(std::function<void()> task, std::string key = {});
  // Drops the tasks of `chat` still waiting (not the one running); how many.
  size_t drop_queued(const std::string& chat);
  // Refuses further tasks and drops every waiting one; returns how many were dropped. With
  // `keep_replies`, the tasks of no chat already queued still run (a reload's replies and commands).
  size_t close(bool keep_replies = false);
  // The pool of the next run after a reload takes over: each chat with a task running here is held
  // there, its tasks waiting without a worker, until that task has ended here.
  void hand_chats_to(TaskPool& next);
  // After `close`: returns once the tasks that were running have ended and every worker is gone.
  void wait_idle();
  // As wait_idle, for at most `limit`; whether the pool was idle then.
  bool wait_idle_for(std::chrono::milliseconds limit);
  // Whether a task waits or runs (one a worker has taken counts as running).
  bool busy() const;

  // What the pool shares with its workers.
  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace morvet
