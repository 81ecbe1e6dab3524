// The shared asynchronous runtime: a few event threads for timers and sockets, and a pool for blocking work.
#pragma once
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

#include <boost/asio/ts/netfwd.hpp>

namespace morvet::runtime {

// Starts the threads on first use; later calls do nothing. Every function below starts it as needed.
void start();

// The event context, run by the runtime's event threads, for the few modules that serve sockets themselves
// (they include net/event_loop.hpp, which gives the whole type).
boost::asio::io_context& io_context();

// Runs `task` on the blocking pool (file and process work, command bodies).
void spawn_blocking(std::function<void()> task);

// The handle of a timer: a task that `every` runs again and again, or `run_after` once, until stopped.
// Destroying the handle stops it.
class Timer {
 public:
  struct State;

  Timer() = default;
  Timer(Timer&&) noexcept = default;
  Timer& operator=(Timer&& other) noexcept;
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;
  ~Timer() { stop(); }

  // Cancels the timer and returns once no run is in progress and none will start; the task is then
  // destroyed. Called from inside the task it only cancels (the run in progress ends by itself).
  // Never call it holding a lock the task takes.
  void stop();
  // Cancels the timer so that no run starts any more, without waiting for one in progress (a later
  // stop() waits for it): for an owner that first ends what such a run may be waiting on.
  void cancel();

 private:
  friend Timer every(std::chrono::milliseconds, std::chrono::milliseconds, std::function<void()>);
  friend Timer run_after(std::chrono::milliseconds, std::function<void()>);
  explicit Timer(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// Runs `task` on the blocking pool `first_run_after` from now, then `period` after the end of each run:
// runs never overlap and a slow one is not made up for.
Timer every(std::chrono::milliseconds period, std::chrono::milliseconds first_run_after, std::function<void()> task);

// Runs `task` once on the blocking pool when `delay` has passed, unless the handle is stopped first; the
// task is released once it has run.
[[nodiscard]] Timer run_after(std::chrono::milliseconds delay, std::function<void()> task);

// The same without a handle, for a short debounce whose task finds what it works on by itself (a weak
// reference, a generation) and may run once the rest has gone.
void post_after(std::chrono::milliseconds delay, std::function<void()> task);

// Stops the timers and sockets and accepts no more work (tasks already queued do not run), then waits for
// the event threads and the blocking tasks now running, at most `bound`. What still runs then is let go, the
// event threads by name and the blocking tasks by count in a log line; returns how many were. At exit only:
// the runtime does not start again.
size_t shutdown(std::chrono::milliseconds bound);

}  // namespace morvet::runtime
