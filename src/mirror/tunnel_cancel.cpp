// The stop signal of a tunnel being opened.
#include "mirror/tunnel_cancel.hpp"

#include <utility>

namespace morvet {

void TunnelCancel::cancel() {
  std::map<uint64_t, std::function<void()>> run;
  {
    std::lock_guard<std::mutex> g(mu_);
    if (cancelled_) return;
    cancelled_ = true;
    run = std::move(callbacks_);
    callbacks_.clear();
  }
  for (auto& [id, fn] : run) fn();
}

bool TunnelCancel::cancelled() const {
  std::lock_guard<std::mutex> g(mu_);
  return cancelled_;
}

uint64_t TunnelCancel::on_cancel(std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> g(mu_);
    if (!cancelled_) {
      const uint64_t id = next_++;
      callbacks_.emplace(id, std::move(fn));
      return id;
    }
  }
  fn();
  return 0;
}

void TunnelCancel::forget(uint64_t id) {
  std::lock_guard<std::mutex> g(mu_);
  callbacks_.erase(id);
}

}  // namespace morvet
