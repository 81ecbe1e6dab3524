// The receiving end of a connection's event queue: waiting, batches, fences run in order, items given back.
#include "acp/event_receiver.hpp"

#include "acp/event_queue.hpp"

#include <chrono>
#include <mutex>
#include <string>
#include <utility>

namespace morvet {

using Steady = std::chrono::steady_clock;

namespace {

// A drained queue gives back a buffer grown beyond this many items (a backlog), keeping the usual one.
constexpr size_t kAcpQueueKeptCapacity = 16384;

AcpEventItem pop_front(AcpEventQueue& q) {
  AcpEventItem it = std::move(q.items[q.head++]);
  ++q.taken;
  q.queued_text -= std::min(q.queued_text, AcpEventQueue::text_bytes(it));
  if (q.empty()) {
    q.items.clear();
    q.head = 0;
    if (q.items.capacity() > kAcpQueueKeptCapacity) std::vector<AcpEventItem>().swap(q.items);
  }
  q.taken_some();
  return it;
}

// Waits until an item is queued, the queue is closed or `until` passes, running the fences that fall
// due meanwhile (the receiver is done with what it took before this call). `g` holds the queue's lock.
template <class Until>
void wait_running_fences(AcpEventQueue& q, std::unique_lock<std::mutex>& g, const Until& until) {
  for (;;) {
    auto due = q.take_due_fences();
    if (!due.empty()) {
      g.unlock();
      for (auto& f : due) f();
      g.lock();
      continue;
    }
    if (!q.empty() || q.closed) return;
    q.waiting = true;
    const bool more = until(g);
    q.waiting = false;
    if (!more) {
      for (auto& f : q.take_due_fences()) {
        g.unlock();
        f();
        g.lock();
      }
      return;
    }
  }
}

}  // namespace

std::optional<AcpEventItem> AcpEventReceiver::recv() {
  if (!q_) return std::nullopt;
  std::unique_lock<std::mutex> g(q_->mu);
  wait_running_fences(*q_, g, [&](std::unique_lock<std::mutex>& l) {
    q_->cv.wait(l);
    return true;
  });
  if (q_->empty()) return std::nullopt;
  return pop_front(*q_);
}

std::optional<AcpEventItem> AcpEventReceiver::recv_for(std::chrono::milliseconds timeout) {
  if (!q_) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock<std::mutex> g(q_->mu);
  wait_running_fences(*q_, g, [&](std::unique_lock<std::mutex>& l) {
    return q_->cv.wait_until(l, deadline) == std::cv_status::no_timeout;
  });
  if (q_->empty()) return std::nullopt;
  return pop_front(*q_);
}

std::optional<AcpEventItem> AcpEventReceiver::try_recv() { return recv_for(std::chrono::milliseconds(0)); }

size_t AcpEventReceiver::recv_batch(std::vector<AcpEventItem>& out, std::chrono::milliseconds timeout) {
  if (!q_) return 0;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock<std::mutex> g(q_->mu);
  wait_running_fences(*q_, g, [&](std::unique_lock<std::mutex>& l) {
    return q_->cv.wait_until(l, deadline) == std::cv_status::no_timeout;
  });
  const size_t n = q_->items.size() - q_->head;
  if (out.empty() && q_->head == 0) {
    out.swap(q_->items);  // the queue keeps the caller's emptied buffer for the next items
  } else {
    out.insert(out.end(), std::make_move_iterator(q_->items.begin() + static_cast<std::ptrdiff_t>(q_->head)),
               std::make_move_iterator(q_->items.end()));
  }
  q_->items.clear();
  q_->head = 0;
  q_->queued_text = 0;
  q_->taken += n;
  q_->taken_some();
  return n;
}

namespace {

// About what an applied item still holds: its own size and the texts the reader filled.
size_t held_bytes(const AcpEventItem& item) {
  size_t n = sizeof(AcpEventItem) + (item.session_id ? item.session_id->capacity() : 0);
  if (const auto* c = item.event.get<AcpEvent::MessageChunk>()) {
    n += c->text.capacity() + (c->message_id ? c->message_id->capacity() : 0);
  } else if (const auto* t = item.event.get<AcpEvent::ToolCall>()) {
    n += t->tool_call_id.capacity() + t->title.capacity() + t->kind.capacity() + t->status.capacity() +
         t->update.text_bytes();
  } else if (const auto* p = item.event.get<AcpEvent::Plan>()) {
    n += (p->plan ? p->plan->capacity() : 0) + p->entries.text_bytes();
  }
  return n;
}

}  // namespace

void AcpEventReceiver::give_back(std::vector<AcpEventItem>& applied) {
  size_t bytes = 0;
  for (const auto& item : applied) {
    bytes += held_bytes(item);
    if (bytes > Queue::kSpentBytes) break;
  }
  if (q_ && !applied.empty() && bytes <= Queue::kSpentBytes) {
    std::lock_guard<std::mutex> g(q_->mu);
    if (!q_->closed && q_->spent.empty()) q_->spent.swap(applied);
  }
  applied.clear();
}

void AcpEventReceiver::close() {
  if (!q_) return;
  {
    std::lock_guard<std::mutex> g(q_->mu);
    q_->closed = true;
  }
  q_->cv.notify_all();
}

bool AcpEventReceiver::closed() const {
  if (!q_) return true;
  std::lock_guard<std::mutex> g(q_->mu);
  return q_->closed && q_->items.empty();
}

}  // namespace morvet
