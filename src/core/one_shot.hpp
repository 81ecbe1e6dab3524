// A notice given once, which any number of threads wait for up to a deadline.
#pragma once
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace morvet {

class OneShot {
 public:
  // Gives the notice; the waiters wake, and every later wait returns at once.
  void tell() {
    {
      std::lock_guard<std::mutex> g(mu_);
      told_ = true;
    }
    cv_.notify_all();
  }
  // Whether the notice has been given.
  bool told() const {
    std::lock_guard<std::mutex> g(mu_);
    return told_;
  }
  // Whether the notice was given by `deadline`.
  bool wait_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_until(lk, deadline, [&] { return told_; });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool told_ = false;
};

// Whether `notice` is one still to be given.
inline bool untold(const std::shared_ptr<OneShot>& notice) { return notice && !notice->told(); }

}  // namespace morvet
