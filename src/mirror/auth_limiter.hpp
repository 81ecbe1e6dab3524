// The count of wrong tokens per client that turns a client's further wrong tries into 429s.
#pragma once
#include <array>
#include <chrono>
#include <cstddef>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>

namespace morvet {

// Wrong tokens counted per client over a sliding window. Only failures are kept, each client's
// entry goes once its last failure has left the window, and the table holds at most kMaxClients
// entries: clients that arrive while it is full share one entry, so no one can push a client's
// entry out to reset its count, and memory stays fixed whatever the number of clients.
class MirrorAuthLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr size_t kMaxFailures = 20;
  static constexpr std::chrono::seconds kWindow{60};
  static constexpr size_t kMaxClients = 4096;

  // Counts one wrong token of `client`; true when the client had already reached the limit.
  bool failed(const std::string& client, Clock::time_point now = Clock::now());
  // The clients with an entry of their own at `now`.
  size_t tracked(Clock::time_point now = Clock::now());

 private:
  struct Failures {
    std::array<Clock::time_point, kMaxFailures> times{};  // a ring, oldest at `first`
    size_t first = 0;
    size_t count = 0;
    bool full_within(Clock::time_point cutoff) const;
    void add(Clock::time_point now);
    Clock::time_point last() const;
  };
  struct Entry {
    std::string client;
    Failures failures;
  };

  void expire(Clock::time_point now);

  std::mutex mu_;
  std::list<Entry> by_last_failure_;  // oldest last failure first
  std::unordered_map<std::string, std::list<Entry>::iterator> index_;
  Failures shared_;  // of the clients that found the table full
};

}  // namespace morvet
