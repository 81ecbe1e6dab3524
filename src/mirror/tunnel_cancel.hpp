// A one-way stop signal for a tunnel that is still being opened: a mirror stop fires it, the wait
// for cloudflared's readiness wakes on it.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

namespace morvet {

class TunnelCancel {
 public:
  // Runs every registered callback once; later calls do nothing.
  void cancel();
  bool cancelled() const;
  // Runs `fn` on cancel (at once, on this thread, when already cancelled). The id removes it.
  uint64_t on_cancel(std::function<void()> fn);
  void forget(uint64_t id);

 private:
  mutable std::mutex mu_;
  bool cancelled_ = false;
  uint64_t next_ = 1;
  std::map<uint64_t, std::function<void()>> callbacks_;
};

}  // namespace morvet
