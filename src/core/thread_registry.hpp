// The one owner of the process's background threads: a named start, a handle to join, a stop request, the bounded wait.
#pragma once
#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace morvet {

// What a registry thread runs: a job that takes the thread's stop token, or one that does not.
class ThreadJob {
 public:
  template <class F>
  requires std::invocable<F&, std::stop_token> ThreadJob(F f)
      : run_(std::move(f)) {}  // NOLINT(google-explicit-constructor): a lambda is a job
  template <class F>
  requires(std::invocable<F&> && !std::invocable<F&, std::stop_token>) ThreadJob(F f)
      : run_([f = std::move(f)](std::stop_token) mutable { f(); }) {}  // NOLINT

  std::function<void(std::stop_token)> take() && { return std::move(run_); }

 private:
  std::function<void(std::stop_token)> run_;
};

class ThreadRegistry;

// A registry thread as its starter holds it. Dropping the handle leaves the thread to the registry, which
// joins it once it has ended; `join` waits for it here.
class ThreadHandle {
 public:
  struct End;

  ThreadHandle() = default;
  ThreadHandle(ThreadHandle&&) noexcept = default;
  ThreadHandle& operator=(ThreadHandle&&) noexcept = default;
  ThreadHandle(const ThreadHandle&) = delete;
  ThreadHandle& operator=(const ThreadHandle&) = delete;

  // Whether there is a thread to join.
  bool joinable() const { return end_ != nullptr; }
  // Stops the thread's token.
  void request_stop() { stop_.request_stop(); }
  // Waits until the job has ended and what it held is released, then joins the thread; a thread the
  // exit let go is waited for too. From the thread itself it only gives the handle up.
  void join();

 private:
  friend class ThreadRegistry;
  std::shared_ptr<End> end_;
  std::stop_source stop_{std::nostopstate};
};

class ThreadRegistry {
 public:
  ThreadRegistry();
  // Requests a stop of every thread and waits for all of them, without a bound (the tests' own registries).
  ~ThreadRegistry();
  ThreadRegistry(const ThreadRegistry&) = delete;
  ThreadRegistry& operator=(const ThreadRegistry&) = delete;

  // Runs `job` on a thread named `name` (cut to the system's 15 bytes). The token is stopped by stop_all;
  // a job that loops or waits checks it. An exception leaving the job is logged and ends the thread
  // normally. The job, and what it holds, is released before the thread counts as ended; an ended
  // thread is joined by its handle, or by the next start, stop_all or listing. The system's error text
  // when no thread starts.
  // A start while stop_all waits is not refused: its token is stopped at once and stop_all waits for it too.
  Result<ThreadHandle> start(std::string name, ThreadJob job);

  // Requests a stop of every thread, then waits until all have ended, at most `bound`. A thread still
  // running then is let go (detached, no longer held) with a warning naming it; returns how many were.
  // The registry takes starts again once this returns.
  size_t stop_all(std::chrono::milliseconds bound);

  // The names of the threads still running, in start order.
  std::vector<std::string> running_names();
  // The threads held: running, or ended and not yet joined.
  size_t held();

  struct State;

 private:
  // Shared with the running threads: a thread let go may end after its registry.
  std::shared_ptr<State> state_;
};

// The process's registry: every background thread the app starts is started here (through
// spawn_named_thread, core/named_thread.hpp), and the exit stops it. Never destroyed, so a thread let go at
// exit finds it still there.
ThreadRegistry& thread_registry();

// The stop token of the registry thread that calls it; one that is never stopped on any other thread. For a
// loop deep inside a job that was started without the token.
std::stop_token this_thread_stop_token();

// Sleeps for `d`, or until the token is stopped: true when it was stopped.
bool sleep_unless_stopped(const std::stop_token& token, std::chrono::nanoseconds d);

}  // namespace morvet
