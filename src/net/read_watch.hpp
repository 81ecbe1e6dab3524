// A wait on the runtime's event threads for a descriptor to have something to read, called back each time.
#pragma once
#include <functional>
#include <memory>
#include <string>

namespace morvet::runtime {

// The handle of a watch on a descriptor its owner keeps open: `on_readable` runs on an event thread each time
// the descriptor has something to read (it reads what is there without blocking; the next wait starts once
// it returns), `on_failed` once with the reason if a wait fails, which ends the watch. Destroying the handle
// stops it.
class ReadWatch {
 public:
  struct State;

  ReadWatch() = default;
  ReadWatch(ReadWatch&&) noexcept = default;
  ReadWatch& operator=(ReadWatch&& other) noexcept;
  ReadWatch(const ReadWatch&) = delete;
  ReadWatch& operator=(const ReadWatch&) = delete;
  ~ReadWatch() { stop(); }

  // Ends the wait and returns once no call is in progress and none will start; the descriptor stays open,
  // its owner's to close then. Called from inside a call it only ends the wait. Never call it holding a
  // lock the calls take.
  void stop();

 private:
  friend ReadWatch watch_readable(int, std::function<void()>, std::function<void(const std::string&)>);
  explicit ReadWatch(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

ReadWatch watch_readable(int fd, std::function<void()> on_readable, std::function<void(const std::string&)> on_failed);

}  // namespace morvet::runtime
