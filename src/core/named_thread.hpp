// The door to a background thread: a name the system shows, a guard that logs what escapes the job, and
// the process's thread registry (core/thread_registry.hpp) as its owner, which joins it and stops it at exit.
#pragma once
#include <exception>
#include <future>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "core/result.hpp"
#include "core/thread_registry.hpp"

namespace morvet {

// Starts the job on a thread named `name` (cut to the system's 15 bytes). A job that loops or waits takes
// the stop token, which the exit stops. An exception leaving the job is logged and ends the thread
// normally. A thread that cannot be created is logged and the job dropped: the system's error text.
// Keep the handle to join the thread; drop it to leave the thread to the registry.
Result<ThreadHandle> spawn_named_thread(std::string name, ThreadJob job);

// Runs `job` on a thread named `name` and hands its result, or what it threw, to the future. When no
// thread starts the job runs here, so the future always gets its value. Unlike std::async's, the future
// does not wait for the job when it is dropped: what the job uses, it holds by value.
template <class F>
std::future<std::invoke_result_t<F&>> spawn_for_result(std::string name, F job) {
  using R = std::invoke_result_t<F&>;
  auto promise = std::make_shared<std::promise<R>>();
  std::future<R> result = promise->get_future();
  auto run = [promise, job = std::move(job)]() mutable {
    try {
      if constexpr (std::is_void_v<R>) {
        job();
        promise->set_value();
      } else {
        promise->set_value(job());
      }
    } catch (...) {
      promise->set_exception(std::current_exception());
    }
  };
  if (!spawn_named_thread(std::move(name), run)) run();
  return result;
}

}  // namespace morvet
