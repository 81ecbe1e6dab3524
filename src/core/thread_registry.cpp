// The registry of background threads: named starts, joins of ended threads, the stop and its bounded wait.
#include "core/thread_registry.hpp"

#include <pthread.h>

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "core/logging.hpp"

namespace morvet {

namespace {

constexpr const char* kGuardTarget = "morvet_gui_lib::thread_registry";
constexpr const char* kRegistryTarget = "morvet_gui_lib::thread_registry";

void run_guarded(const std::string& name, const std::function<void(std::stop_token)>& job, std::stop_token token) {
  try {
    job(std::move(token));
  } catch (const std::exception& e) {
    log_emit(LogLevel::Error, kGuardTarget, "background task panicked (caught)",
             {{"thread", name}, {"panic", e.what()}});
  } catch (...) {
    log_emit(LogLevel::Error, kGuardTarget, "background task panicked (caught)",
             {{"thread", name}, {"panic", "unknown panic"}});
  }
}

thread_local std::stop_token t_stop_token;

}  // namespace

struct HeldThread {
  std::string name;
  std::jthread thread;
};

struct ThreadRegistry::State {
  std::mutex mu;
  std::condition_variable ended;
  uint64_t next_id = 1;
  size_t stopping = 0;  // stop_all calls now waiting
  std::map<uint64_t, HeldThread> running;
  // A thread cannot join itself: an ended one leaves its handle here for the next caller to join.
  std::vector<std::jthread> finished;

  void finish(uint64_t id) {
    {
      std::lock_guard<std::mutex> g(mu);
      auto it = running.find(id);
      if (it == running.end()) return;  // let go: no longer held
      finished.push_back(std::move(it->second.thread));
      running.erase(it);
    }
    ended.notify_all();
  }

  void join_finished() {
    std::vector<std::jthread> ended_threads;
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
      for (auto& [id, held] : running) sources.push_back(held.thread.get_stop_source());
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
      held.thread.detach();
      log_emit(LogLevel::Warn, kRegistryTarget, "background thread let go at exit", {{"thread", held.name}});
    }
    join_finished();
    return let_go.size();
  }
};

ThreadRegistry::ThreadRegistry() : state_(std::make_shared<State>()) {}

ThreadRegistry::~ThreadRegistry() { state_->stop_and_wait(std::nullopt); }

Status ThreadRegistry::start(std::string name, std::function<void(std::stop_token)> job) {
  state_->join_finished();
  std::lock_guard<std::mutex> g(state_->mu);
  const uint64_t id = state_->next_id++;
  // The thread takes this lock before its job, so its entry is in place, and a stop that is under way
  // requested, before the job runs; no stop callback can be registered yet, so the request is safe here.
  auto entry = state_->running.emplace(id, HeldThread{name, {}}).first;
  try {
    entry->second.thread =
        std::jthread([state = state_, id, name, job = std::move(job)](std::stop_token token) mutable {
          { std::lock_guard<std::mutex> registered(state->mu); }
          pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
          t_stop_token = token;
          run_guarded(name, job, std::move(token));
          t_stop_token = {};
          job = nullptr;
          state->finish(id);
        });
    if (state_->stopping > 0) entry->second.thread.request_stop();
  } catch (const std::system_error& e) {
    state_->running.erase(entry);
    return fail(e.what());
  }
  return {};
}

Status ThreadRegistry::start(std::string name, std::function<void()> job) {
  return start(std::move(name), [job = std::move(job)](std::stop_token) { job(); });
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
