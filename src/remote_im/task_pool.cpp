// The bridge's task pool: the per-chat queues, the reply queue, the workers started on demand, and the
// guard around each task.
#include "remote_im/task_pool.hpp"

#include <condition_variable>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "core/logging.hpp"
#include "core/named_thread.hpp"

namespace morvet {

namespace {
constexpr const char* kTaskPoolTarget = "morvet_gui_lib::remote_im::task_pool";

using PoolTask = std::function<void()>;

// The pool whose worker this thread is, if any: a pool let go by its own task does not wait for that
// task's worker.
thread_local const void* tl_worker_of = nullptr;

}  // namespace

struct TaskPool::State {
  struct ChatTasks {
    std::deque<std::function<void()>> waiting;
    bool running = false;
    size_t holds = 0;
  };
  std::mutex mu;
  std::condition_variable work;
  std::condition_variable quiet;
  std::map<std::string, ChatTasks> chats;
  // Chats with a task waiting and none running, in the order they became so.
  std::deque<std::string> ready;
  struct ReplyTask {
    std::function<void()> task;
    std::string key;
  };
  std::deque<ReplyTask> replies;
  std::set<std::string> reply_keys;
  // Tasks of chats waiting.
  size_t queued = 0;
  size_t max_workers;
  size_t backlog;
  size_t per_chat;
  size_t reply_backlog;
  size_t max_reply_workers;
  std::string name;
  // Every worker alive; those that take any task; those that take only replies.
  size_t workers = 0;
  size_t general = 0;
  size_t replies_only = 0;
  size_t idle = 0;
  size_t reply_idle = 0;
  std::condition_variable reply_work;
  size_t running = 0;
  bool closed = false;
  // The pools that hold a chat until its running task here has ended (hand_chats_to).
  std::vector<std::pair<std::weak_ptr<State>, std::set<std::string>>> successors;
};

namespace {

void run_pool_task(const PoolTask& task) {
  try {
    task();
  } catch (const std::exception& e) {
    log_emit(LogLevel::Error, kTaskPoolTarget, "remote_im: message task failed", {{"error", e.what()}});
  } catch (...) {
    log_emit(LogLevel::Error, kTaskPoolTarget, "remote_im: message task failed", {{"error", "unknown exception"}});
  }
}

// The next task for a free worker (and its chat), none when nothing waits.
std::optional<std::pair<PoolTask, std::optional<std::string>>> take_task(TaskPool::State& s, bool replies_only) {
  if (!s.replies.empty()) {
    PoolTask t = std::move(s.replies.front().task);
    if (!s.replies.front().key.empty()) s.reply_keys.erase(s.replies.front().key);
    s.replies.pop_front();
    return std::make_pair(std::move(t), std::nullopt);
  }
  if (replies_only || s.ready.empty()) return std::nullopt;
  std::string chat = std::move(s.ready.front());
  s.ready.pop_front();
  TaskPool::State::ChatTasks& c = s.chats[chat];
  PoolTask t = std::move(c.waiting.front());
  c.waiting.pop_front();
  c.running = true;
  --s.queued;
  return std::make_pair(std::move(t), std::optional<std::string>(std::move(chat)));
}

void wake_worker(const std::shared_ptr<TaskPool::State>& s, std::unique_lock<std::mutex>& lk, bool reply_task);

// The chat's hold in a later pool ends; it is ready there when its tasks wait.
void let_chat_go(const std::shared_ptr<TaskPool::State>& s, const std::string& chat) {
  std::unique_lock<std::mutex> lk(s->mu);
  auto it = s->chats.find(chat);
  if (it == s->chats.end() || it->second.holds == 0 || --it->second.holds > 0 || it->second.running) return;
  if (it->second.waiting.empty()) {
    s->chats.erase(it);
    return;
  }
  if (s->closed) return;
  s->ready.push_back(chat);
  wake_worker(s, lk, false);
}

// The later pools that held the chat while its task ran here.
std::vector<std::shared_ptr<TaskPool::State>> held_by_successors(TaskPool::State& s, const std::string& chat) {
  std::vector<std::shared_ptr<TaskPool::State>> out;
  for (auto& [pool, held] : s.successors) {
    if (held.erase(chat) == 0) continue;
    if (auto p = pool.lock()) out.push_back(std::move(p));
  }
  return out;
}

// The chat's task ended: the chat is ready again when more of its tasks wait.
void chat_task_done(TaskPool::State& s, const std::string& chat) {
  auto it = s.chats.find(chat);
  if (it == s.chats.end()) return;
  it->second.running = false;
  if (it->second.waiting.empty() && it->second.holds == 0) s.chats.erase(it);
  else if (!it->second.waiting.empty() && it->second.holds == 0) s.ready.push_back(chat);
}

void pool_worker(const std::shared_ptr<TaskPool::State>& s, bool replies_only) {
  tl_worker_of = s.get();
  std::unique_lock<std::mutex> lk(s->mu);
  size_t& idle = replies_only ? s->reply_idle : s->idle;
  std::condition_variable& work = replies_only ? s->reply_work : s->work;
  for (;;) {
    ++idle;
    work.wait(lk, [&] { return s->closed || !s->replies.empty() || (!replies_only && !s->ready.empty()); });
    --idle;
    auto next = take_task(*s, replies_only);
    if (!next) break;
    ++s->running;
    lk.unlock();
    run_pool_task(next->first);
    // A task may hold the last share of what owns the pool: let it go outside the lock.
    next->first = nullptr;
    lk.lock();
    --s->running;
    if (next->second) {
      chat_task_done(*s, *next->second);
      if (auto later = held_by_successors(*s, *next->second); !later.empty()) {
        lk.unlock();
        for (const auto& p : later) let_chat_go(p, *next->second);
        lk.lock();
      }
    }
    if (!s->ready.empty()) s->work.notify_one();
  }
  --(replies_only ? s->replies_only : s->general);
  --s->workers;
  s->quiet.notify_all();
}

// Wakes a worker for a new task, starting one when none is free: one that takes any task while there is
// room for one, else, for a task of no chat, one that takes only those.
void wake_worker(const std::shared_ptr<TaskPool::State>& s, std::unique_lock<std::mutex>& lk, bool reply_task) {
  s->work.notify_one();
  if (reply_task) s->reply_work.notify_one();
  const size_t free = s->idle + (reply_task ? s->reply_idle : 0);
  if (s->replies.size() + s->ready.size() <= free) return;
  bool replies_only = false;
  if (s->general >= s->max_workers) {
    if (!reply_task || s->replies_only >= s->max_reply_workers) return;
    replies_only = true;
  }
  ++s->workers;
  ++(replies_only ? s->replies_only : s->general);
  lk.unlock();
  auto spawned = spawn_named_thread(s->name, [s, replies_only] { pool_worker(s, replies_only); });
  lk.lock();
  if (spawned) return;
  --s->workers;
  --(replies_only ? s->replies_only : s->general);
  s->quiet.notify_all();
  // The task stays queued for a worker that a later submit starts.
  log_emit(LogLevel::Error, kTaskPoolTarget, "remote_im: no worker could be started", {{"error", spawned.error()}});
}

}  // namespace

TaskPool::TaskPool(size_t workers, size_t backlog, size_t per_chat, std::string thread_name, size_t reply_backlog,
                   size_t reply_workers)
    : state_(std::make_shared<State>()) {
  state_->reply_backlog = reply_backlog == 0 ? 1 : reply_backlog;
  state_->max_reply_workers = reply_workers;
  state_->max_workers = workers == 0 ? 1 : workers;
  state_->backlog = backlog == 0 ? 1 : backlog;
  state_->per_chat = per_chat == 0 ? 1 : per_chat;
  state_->name = std::move(thread_name);
}

TaskPool::~TaskPool() {
  (void)close();
  // The last share of the pool may go with a task on one of its own workers: that one is not waited for.
  const size_t self = tl_worker_of == state_.get() ? 1 : 0;
  std::unique_lock<std::mutex> lk(state_->mu);
  if (state_->quiet.wait_for(lk, kTaskPoolEndWait, [&] { return state_->running <= self && state_->workers <= self; }))
    return;
  log_emit(LogLevel::Warn, kTaskPoolTarget, "remote_im: task pool let go with tasks still running",
           {{"pool", state_->name}, {"running", std::to_string(state_->running - self)}});
}

TaskQueued TaskPool::submit(const std::string& chat, std::function<void()> task) {
  const std::shared_ptr<State> s = state_;
  std::unique_lock<std::mutex> lk(s->mu);
  if (s->closed) return TaskQueued::Closed;
  State::ChatTasks& c = s->chats[chat];
  if (s->queued >= s->backlog || c.waiting.size() >= s->per_chat) {
    if (c.waiting.empty() && !c.running && c.holds == 0) s->chats.erase(chat);
    return TaskQueued::Full;
  }
  c.waiting.push_back(std::move(task));
  ++s->queued;
  if (!c.running && c.holds == 0 && c.waiting.size() == 1) s->ready.push_back(chat);
  wake_worker(s, lk, false);
  return TaskQueued::Yes;
}

TaskQueued TaskPool::submit_reply(std::function<void()> task, std::string key) {
  const std::shared_ptr<State> s = state_;
  std::unique_lock<std::mutex> lk(s->mu);
  if (s->closed) return TaskQueued::Closed;
  if (!key.empty() && s->reply_keys.contains(key)) return TaskQueued::Yes;
  if (s->replies.size() >= s->reply_backlog) return TaskQueued::Full;
  if (!key.empty()) s->reply_keys.insert(key);
  s->replies.push_back({std::move(task), std::move(key)});
  wake_worker(s, lk, true);
  return TaskQueued::Yes;
}

size_t TaskPool::drop_queued(const std::string& chat) {
  std::deque<PoolTask> dropped;
  {
    std::lock_guard<std::mutex> g(state_->mu);
    auto it = state_->chats.find(chat);
    if (it == state_->chats.end()) return 0;
    dropped.swap(it->second.waiting);
    state_->queued -= dropped.size();
    std::erase(state_->ready, chat);
    if (!it->second.running && it->second.holds == 0) state_->chats.erase(it);
  }
  return dropped.size();
}

void TaskPool::hand_chats_to(TaskPool& next) {
  std::lock_guard<std::mutex> g(state_->mu);
  std::set<std::string> held;
  for (const auto& [chat, c] : state_->chats) {
    if (c.running) held.insert(chat);
  }
  if (held.empty()) return;
  {
    std::lock_guard<std::mutex> ng(next.state_->mu);
    for (const auto& chat : held) {
      State::ChatTasks& c = next.state_->chats[chat];
      if (c.holds++ == 0) std::erase(next.state_->ready, chat);
    }
  }
  state_->successors.emplace_back(next.state_, std::move(held));
}

size_t TaskPool::close(bool keep_replies) {
  std::vector<PoolTask> dropped;
  {
    std::lock_guard<std::mutex> g(state_->mu);
    state_->closed = true;
    if (!keep_replies) {
      for (auto& t : state_->replies) dropped.push_back(std::move(t.task));
      state_->replies.clear();
      state_->reply_keys.clear();
    }
    for (auto& [chat, c] : state_->chats) {
      for (auto& t : c.waiting) dropped.push_back(std::move(t));
      c.waiting.clear();
    }
    std::erase_if(state_->chats, [](const auto& e) { return !e.second.running; });
    state_->ready.clear();
    state_->queued = 0;
    state_->work.notify_all();
    state_->reply_work.notify_all();
  }
  // The tasks may hold the last share of what owns the pool: they go outside the lock.
  return dropped.size();
}

bool TaskPool::busy() const {
  std::lock_guard<std::mutex> g(state_->mu);
  return state_->running > 0 || state_->queued > 0 || !state_->replies.empty();
}

void TaskPool::wait_idle() {
  std::unique_lock<std::mutex> lk(state_->mu);
  state_->quiet.wait(lk, [&] { return state_->running == 0 && state_->workers == 0; });
}

bool TaskPool::wait_idle_for(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lk(state_->mu);
  return state_->quiet.wait_for(lk, limit, [&] { return state_->running == 0 && state_->workers == 0; });
}

}  // namespace morvet
