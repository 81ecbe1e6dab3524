// The listener told of every store write that went through.
#include "core/store_write_notice.hpp"

#include <memory>
#include <mutex>

namespace morvet {

namespace {

std::mutex g_listener_mu;
std::shared_ptr<const std::function<void()>> g_listener;

}  // namespace

void set_store_write_listener(std::function<void()> listener) {
  auto next = listener ? std::make_shared<const std::function<void()>>(std::move(listener)) : nullptr;
  std::lock_guard<std::mutex> g(g_listener_mu);
  g_listener = std::move(next);
}

void notice_store_written() {
  std::shared_ptr<const std::function<void()>> listener;
  {
    std::lock_guard<std::mutex> g(g_listener_mu);
    listener = g_listener;
  }
  // Outside the lock: a listener installed or removed meanwhile waits for no write.
  if (listener) (*listener)();
}

}  // namespace morvet
