// An event emitter for tests: records every event and lets a test wait for one.
#pragma once
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/event_emitter.hpp"

namespace morvet::test {

struct RecordedEvent {
  std::string name;
  Json payload;
  std::optional<std::string> window;
};

class RecordingEmitter : public platform::EventEmitter {
 public:
  void emit(std::string_view event, const Json& payload, std::optional<std::string> window) override {
    std::lock_guard<std::mutex> g(mu_);
    events_.push_back({std::string(event), payload, std::move(window)});
    cv_.notify_all();
  }

  std::vector<RecordedEvent> events() const {
    std::lock_guard<std::mutex> g(mu_);
    return events_;
  }

  std::vector<RecordedEvent> named(std::string_view name) const {
    std::vector<RecordedEvent> out;
    for (auto& e : events()) {
      if (e.name == name) out.push_back(e);
    }
    return out;
  }

  // Waits until `count` events of that name have been recorded.
  bool wait_for(std::string_view name, size_t count = 1,
                std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    std::unique_lock<std::mutex> g(mu_);
    return cv_.wait_for(g, timeout, [&] {
      size_t n = 0;
      for (auto& e : events_) n += e.name == name ? 1 : 0;
      return n >= count;
    });
  }

  // Waits until `pred` holds for the events recorded so far (in their order).
  template <class Pred>
  bool wait_until(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    std::unique_lock<std::mutex> g(mu_);
    return cv_.wait_for(g, timeout, [&] { return pred(std::as_const(events_)); });
  }

  void clear() {
    std::lock_guard<std::mutex> g(mu_);
    events_.clear();
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<RecordedEvent> events_;
};

}  // namespace morvet::test
