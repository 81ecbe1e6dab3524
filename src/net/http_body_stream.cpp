// The streamed body's queue: the producer's writes wait while it is full, and the connection takes what
// is queued, or the end, once there is something.
#include "net/http_body_stream.hpp"

#include <utility>

namespace morvet::net {

bool HttpBodyStream::write(std::string chunk) {
  std::unique_lock lock(mu_);
  room_.wait(lock, [&] { return end_ != End::Open || queued_ < max_queued_; });
  if (end_ != End::Open) return false;
  if (chunk.empty()) return true;
  queued_ += chunk.size();
  queue_.push_back(std::move(chunk));
  hand_over(lock);
  return true;
}

bool HttpBodyStream::finish() {
  std::unique_lock lock(mu_);
  if (end_ != End::Open) return end_ == End::Last;
  end_ = End::Last;
  room_.notify_all();
  hand_over(lock);
  return true;
}

void HttpBodyStream::abandon() {
  std::unique_lock lock(mu_);
  if (end_ != End::Open) return;
  end_ = End::Cut;
  room_.notify_all();
  hand_over(lock);
}

void HttpBodyStream::next(std::function<void(Piece)> ready) {
  std::unique_lock lock(mu_);
  waiting_ = std::move(ready);
  hand_over(lock);
}

void HttpBodyStream::gone() {
  std::lock_guard lock(mu_);
  end_ = End::Gone;
  queue_.clear();
  queued_ = 0;
  waiting_ = nullptr;
  room_.notify_all();
}

// Gives the waiting sender everything queued, or the end; the call runs outside the lock.
void HttpBodyStream::hand_over(std::unique_lock<std::mutex>& lock) {
  if (!waiting_) return;
  Piece piece;
  if (!queue_.empty()) {
    for (auto& c : queue_) piece.data += c;
    queue_.clear();
    queued_ = 0;
    room_.notify_all();
  } else if (end_ == End::Last) {
    piece.kind = Piece::Last;
  } else if (end_ == End::Cut) {
    piece.kind = Piece::Cut;
  } else {
    return;
  }
  auto ready = std::exchange(waiting_, nullptr);
  lock.unlock();
  ready(std::move(piece));
  lock.lock();
}

}  // namespace morvet::net
