// The registry of background threads: named starts, their handles, joins of ended threads, the stop and its bounded
// wait.
#include "core/thread_registry.hpp"

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "core/logging.hpp"
#include "core/os_thread.hpp"

namespace morvet {

namespace {

constexpr const char* kRegistryTarget = "morvet_gui_lib::thread_registry";

void run_guarded(const std::string& name, const std::function<void(std::stop_token)>& job, std::stop_token token) {
  try {
    job(std::move(token));
  } catch (const std::exception& e) {
    log_emit(LogLevel::Error, kRegistryTarget, "background task panicked (caught)",
             {{"thread", name}, {"panic", e.what()}});
  } catch (...) {
    log_emit(LogLevel::Error, kRegistryTarget, "background task panicked (caught)",
             {{"thread", name}, {"panic", "unknown panic"}});
  }
}

thread_local std::stop_token t_stop_token;

}  // namespace

struct HeldThread {
  std::string name;
  OsThread thread;
};

struct ThreadRegistry::State {
  std::mutex mu;
  std::condition_variable ended;
  uint64_t next_id = 1;
  size_t stopping = 0;  // stop_all calls now waiting
  std::map<uint64_t, HeldThread> running;
  // A thread cannot join itself: an ended one leaves its thread here for its handle or the next caller.
  std::map<uint64_t, OsThread> finished;

  void finish(uint64_t id) {
    {
      std::lock_guard<std::mutex> g(mu);
      auto it = running.find(id);
      if (it == running.end()) return;  // let go: no longer held
      finished.emplace(id, std::move(it->second.thread));
      running.erase(it);
    }
    ended.notify_all();
  }

  // The ended thread `id`, when nobody has joined it yet.
  OsThread take_finished(uint64_t id) {
    std::lock_guard<std::mutex> g(mu);
    auto it = finished.find(id);
    if (it == finished.end()) return {};
    OsThread t = std::move(it->second);
    finished.erase(it);
    return t;
  }

  void join_finished() {
    std::map<uint64_t, OsThread> ended_threads;
    {
      std::lock_guard<std::mutex> g(mu);
      ended_threads.swap(finished);
    }
    // Each has left its job; the destructors join it.
  }

  size_t stop_and_wait(std::optional<std::chrono::steady_clock::time_point> deadline) {
    std::vector<std::stop_source> sources;
    {
      std::lock_guard<std::mutex> g(mu);
      ++stopping;
      for (auto& [id, held] : running) sources.push_back(held.thread.stop_source());
    }
    // Outside the lock: a job's stop callback runs here and may start or end threads.
    for (auto& s : sources) s.request_stop();
    std::vector<HeldThread> let_go;
    {
      std::unique_lock<std::mutex> g(mu);
      auto all_ended = [this] { return running.empty(); };
      if (deadline) ended.wait_until(g, *deadline, all_ended);
      else ended.wait(g, all_ended);
      for (auto& [id, held] : running) let_go.push_back(std::move(held));
      running.clear();
      --stopping;
    }
    for (auto& held : let_go) {
      held.thread.let_go();
      log_emit(LogLevel::Warn, kRegistryTarget, "background thread let go at exit", {{"thread", held.name}});
    }
    join_finished();
    return let_go.size();
  }
};

struct ThreadHandle::End {
  std::shared_ptr<ThreadRegistry::State> state;
  uint64_t id = 0;
  std::mutex mu;
  std::condition_variable done_cv;
  bool done = false;
  std::thread::id runner;  // set before the job runs

  void mark_done() {
    {
      std::lock_guard<std::mutex> g(mu);
      done = true;
    }
    done_cv.notify_all();
  }
};

void ThreadHandle::join() {
  std::shared_ptr<End> end = std::move(end_);
  if (!end) return;
  {
    std::unique_lock<std::mutex> g(end->mu);
    // A job that drops the last owner of its own handle cannot wait for itself: the registry joins it.
    if (end->runner == std::this_thread::get_id()) return;
    end->done_cv.wait(g, [&] { return end->done; });
  }
  OsThread t = end->state->take_finished(end->id);
  if (t.joinable()) t.join();
}

ThreadRegistry::ThreadRegistry() : state_(std::make_shared<State>()) {}

ThreadRegistry::~ThreadRegistry() { state_->stop_and_wait(std::nullopt); }

Result<ThreadHandle> ThreadRegistry::start(std::string name, ThreadJob job_in) {
  state_->join_finished();
  auto end = std::make_shared<ThreadHandle::End>();
  end->state = state_;
  std::lock_guard<std::mutex> g(state_->mu);
  const uint64_t id = state_->next_id++;
  end->id = id;
  // The thread takes this lock before its job, so its entry is in place, and a stop that is under way
  // requested, before the job runs; no stop callback can be registered yet, so the request is safe here.
  auto body = [state = state_, end, id, name, job = std::move(job_in).take()](std::stop_token token) mutable {
    { std::lock_guard<std::mutex> registered(state->mu); }
    {
      std::lock_guard<std::mutex> g(end->mu);
      end->runner = std::this_thread::get_id();
    }
    t_stop_token = token;
    run_guarded(name, job, std::move(token));
    t_stop_token = {};
    job = nullptr;
    state->finish(id);
    end->mark_done();
  };
  auto thread = OsThread::start(name, std::move(body));
  if (!thread) return fail(thread.error());
  ThreadHandle handle;
  handle.end_ = std::move(end);
  handle.stop_ = thread->stop_source();
  if (state_->stopping > 0) handle.stop_.request_stop();
  state_->running.emplace(id, HeldThread{std::move(name), std::move(*thread)});
  return handle;
}

size_t ThreadRegistry::stop_all(std::chrono::milliseconds bound) {
  return state_->stop_and_wait(std::chrono::steady_clock::now() + bound);
}

std::vector<std::string> ThreadRegistry::running_names() {
  state_->join_finished();
  std::lock_guard<std::mutex> g(state_->mu);
  std::vector<std::string> names;
  for (const auto& [id, held] : state_->running) names.push_back(held.name);
  return names;
}

size_t ThreadRegistry::held() {
  std::lock_guard<std::mutex> g(state_->mu);
  return state_->running.size() + state_->finished.size();
}

std::stop_token this_thread_stop_token() { return t_stop_token; }

bool sleep_unless_stopped(const std::stop_token& token, std::chrono::nanoseconds d) {
  std::mutex mu;
  std::condition_variable_any woken;
  std::unique_lock<std::mutex> g(mu);
  return woken.wait_for(g, token, d, [] { return false; }) || token.stop_requested();
}

ThreadRegistry& thread_registry() {
  static ThreadRegistry* registry = new ThreadRegistry();
  return *registry;
}

}  // namespace morvet
