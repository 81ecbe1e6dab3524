// The one place an operating-system thread is made: a name the system shows, a stop token, a join.
#pragma once
#include <functional>
#include <stop_token>
#include <string>
#include <thread>

#include "core/result.hpp"

namespace morvet {

// Owned by the thread registry (core/thread_registry.hpp) and by the log writer, which must outlive the
// registry's stop; everything else starts its threads on the registry.
class OsThread {
 public:
  OsThread() = default;
  OsThread(OsThread&&) noexcept = default;
  OsThread& operator=(OsThread&&) noexcept = default;
  OsThread(const OsThread&) = delete;
  OsThread& operator=(const OsThread&) = delete;
  // Requests a stop and joins, as std::jthread does.
  ~OsThread() = default;

  // Runs `job` on a new thread named `name` (cut to the system's 15 bytes); the system's error text when
  // no thread starts.
  static Result<OsThread> start(std::string name, std::function<void(std::stop_token)> job);

  bool joinable() const { return thread_.joinable(); }
  void join() { thread_.join(); }
  std::stop_source stop_source() { return thread_.get_stop_source(); }
  // Lets the thread run on, held by nobody (the registry's bounded stop at exit).
  void let_go();

 private:
  std::jthread thread_;
};

}  // namespace morvet
