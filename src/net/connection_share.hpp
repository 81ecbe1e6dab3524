// Connection places that several servers split between them: each server that holds a seat may keep an
// equal part of the whole open at once.
#pragma once
#include <atomic>
#include <cstddef>

namespace morvet::net {

class ConnectionShare {
 public:
  explicit ConnectionShare(size_t total) : total_(total) {}
  ConnectionShare(const ConnectionShare&) = delete;
  ConnectionShare& operator=(const ConnectionShare&) = delete;

  // The whole, as the owner sizes it now (a server that starts later may find it changed).
  void set_total(size_t total) { total_.store(total, std::memory_order_relaxed); }
  // A server joins the split when it starts serving and leaves it when it stops.
  void join() { seats_.fetch_add(1, std::memory_order_relaxed); }
  void leave() { seats_.fetch_sub(1, std::memory_order_relaxed); }
  // The places each seated server may keep: the whole split evenly, never less than one.
  size_t per_server() const;

 private:
  std::atomic<size_t> total_;
  std::atomic<size_t> seats_{0};
};

}  // namespace morvet::net
