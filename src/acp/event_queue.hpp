// A connection's event queue: the queue with its limits, chunk joining and fences, and its sending end.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "acp/events.hpp"

namespace morvet {

struct AcpEventQueue {
  std::mutex mu;
  std::condition_variable cv;
  // Items from `head` on are queued; the vector is handed to the receiver whole when it can take it,
  // so a steady stream reuses two buffers instead of allocating per item.
  std::vector<AcpEventItem> items;
  size_t head = 0;
  bool closed = false;
  bool waiting = false;
  // Counts over the queue's life: items pushed, and items handed to the receiver.
  uint64_t pushed = 0;
  uint64_t taken = 0;
  // Actions held until the receiver has taken and applied every item pushed before them: the
  // receiver is single-threaded, so once it asks again (or waits) after taking item n, items up to n
  // are applied. Each pairs its position (items pushed before it) with the action.
  std::vector<std::pair<uint64_t, std::function<void()>>> fences;

  ~AcpEventQueue() {
    for (auto& f : fences) f.second();
  }
  // The reader waits while this many items are queued, so that an agent writing faster than the session
  // applies is held back by the pipe instead of by memory. A receiver that takes nothing for
  // `kStall` is not waited for again until it takes something (it may be waiting for a reply that
  // only the reader can deliver).
  static constexpr size_t kLimit = 8192;
  // The same for the streamed text queued: a flood of joined chunks reaches the item limit only with tens
  // of megabytes behind it, every byte of them fresh memory.
  static constexpr size_t kLimitTextBytes = size_t{4} << 20;
  static constexpr std::chrono::milliseconds kStall{50};
  std::condition_variable space_cv;
  bool sender_waiting = false;
  bool receiver_stalled = false;

  // Items the receiver applied and gave back, destroyed by the reader before it queues more: the reader's
  // allocator then takes back on its own thread what it gave out, where a free on the receiver's thread
  // would contend with the reader's next allocations for the same arena. At most one batch, of at most
  // `kSpentBytes`, waits here (until the reader's next read, or the queue's end).
  std::vector<AcpEventItem> spent;
  static constexpr size_t kSpentBytes = size_t{1} << 20;

  bool empty() const { return head == items.size(); }
  size_t queued() const { return items.size() - head; }
  // Bytes of chunk text in the queued items.
  size_t queued_text = 0;
  static size_t text_bytes(const AcpEventItem& item) {
    const auto* c = item.event.get<AcpEvent::MessageChunk>();
    return c ? c->text.size() : 0;
  }
  bool full(size_t items_at, size_t text_at) const { return queued() >= items_at || queued_text >= text_at; }
  // A queued chunk that a newer one continues (same session, message and kind) takes it in, up to
  // this size: while the receiver is behind, a flood of small chunks is applied a few kilobytes at a
  // time instead of line by line.
  static constexpr size_t kJoinedChunkBytes = 4096;
  bool join_chunks = true;

  bool join_last_chunk(AcpEventItem& item) {
    if (!join_chunks || empty()) return false;
    if (!fences.empty() && fences.back().first == pushed) return false;  // a fence waits behind the last item
    auto* next = item.event.get<AcpEvent::MessageChunk>();
    if (!next || next->end_of_message || next->text.empty()) return false;
    AcpEventItem& last = items.back();
    auto* prev = last.event.get<AcpEvent::MessageChunk>();
    if (!prev || prev->end_of_message || prev->text.empty() || prev->text.size() >= kJoinedChunkBytes) return false;
    if (prev->thought != next->thought || prev->message_id != next->message_id || last.session_id != item.session_id) {
      return false;
    }
    // The first join makes room for the whole joined chunk at once, not by doublings from a line's size.
    if (prev->text.capacity() < kJoinedChunkBytes) prev->text.reserve(kJoinedChunkBytes + next->text.size());
    prev->text += next->text;
    queued_text += next->text.size();
    return true;
  }
  void push(AcpEventItem item) {
    std::unique_lock<std::mutex> g(mu);
    append(std::move(item));
    if (waiting) {
      g.unlock();
      cv.notify_one();
    }
  }
  // The reader's items, in order, under one lock: each may wait for room, and its chunks are joined (they
  // are the ones that arrive faster than they are applied). `batch` is left empty with its buffer.
  void push_reader_batch(std::vector<AcpEventItem>& batch) {
    std::vector<AcpEventItem> applied;  // destroyed after the lock is let go
    std::unique_lock<std::mutex> g(mu);
    applied.swap(spent);
    for (auto& item : batch) {
      if (join_last_chunk(item)) continue;
      if (full(kLimit, kLimitTextBytes) && !receiver_stalled && !closed) wait_for_room(g);
      append(std::move(item));
    }
    batch.clear();
    if (waiting && !empty()) {
      g.unlock();
      cv.notify_one();
    }
  }
  void append(AcpEventItem&& item) {
    queued_text += text_bytes(item);
    items.push_back(std::move(item));
    ++pushed;
  }
  void wait_for_room(std::unique_lock<std::mutex>& g) {
    if (waiting) cv.notify_one();  // the reader's held-back wake-ups
    uint64_t seen = taken;
    sender_waiting = true;
    while (full(kLimit / 2, kLimitTextBytes / 2) && !closed) {
      if (space_cv.wait_for(g, kStall) == std::cv_status::timeout) {
        if (taken == seen) {
          receiver_stalled = true;
          break;
        }
        seen = taken;
      }
    }
    sender_waiting = false;
  }
  // After the receiver took items (the caller holds `mu`).
  void taken_some() {
    receiver_stalled = false;
    if (sender_waiting && !full(kLimit / 2, kLimitTextBytes / 2)) space_cv.notify_one();
  }
  // Queues `release` behind everything pushed so far; the receiver runs it (always woken for it).
  void push_fence(std::function<void()> release) {
    {
      std::lock_guard<std::mutex> g(mu);
      fences.emplace_back(pushed, std::move(release));
    }
    cv.notify_all();
  }
  // The fences whose items are all applied, taken out; the caller holds `mu` and runs them unlocked.
  std::vector<std::function<void()>> take_due_fences() {
    std::vector<std::function<void()>> due;
    auto it = fences.begin();
    while (it != fences.end() && it->first <= taken) {
      due.push_back(std::move(it->second));
      ++it;
    }
    fences.erase(fences.begin(), it);
    return due;
  }
  // Wakes a waiting receiver when items are queued (after pushes that did not wake it).
  void wake() {
    std::unique_lock<std::mutex> g(mu);
    if (waiting && !empty()) {
      g.unlock();
      cv.notify_one();
    }
  }
  void close() {
    {
      std::lock_guard<std::mutex> g(mu);
      closed = true;
    }
    cv.notify_all();
    space_cv.notify_all();
  }
};

// The sending end held by the connection record; items sent after every receiver is gone are dropped.
// A thread that sends many events in a row (the reader, over one buffer of lines) may hold them back with
// a DeferredWakes scope and queue them a batch at a time, taking the queue's lock and waking the receiver
// once per batch instead of once per event; sends from other threads go straight to the queue. One thread
// at a time holds such a scope for a sender (its reader).
class AcpEventSender {
 public:
  explicit AcpEventSender(const std::shared_ptr<AcpEventQueue>& q) : q_(q), join_chunks_(q && q->join_chunks) {}
  ~AcpEventSender() {
    if (auto q = q_.lock()) q->close();
  }
  AcpEventSender(const AcpEventSender&) = delete;
  AcpEventSender& operator=(const AcpEventSender&) = delete;

  void send(std::optional<std::string> session_id, AcpEvent event) const {
    if (deferring_ == this) {
      held_.emplace_back(std::move(session_id), std::move(event));
      return;
    }
    if (auto q = q_.lock()) q->push(AcpEventItem{std::move(session_id), std::move(event)});
  }
  // A chunk that continues the last event this thread holds back (same session, message and kind) is
  // appended to it, as the queue would join the two once both were queued: a flood's lines then cost one
  // copy of their text each instead of an event each. False when the chunk must go as an event.
  bool join_held_chunk(const std::optional<std::string>& session_id, const AcpEvent::MessageChunk& next) const {
    if (deferring_ != this || !join_chunks_ || held_.empty() || next.end_of_message || next.text.empty()) return false;
    AcpEventItem& last = held_.back();
    auto* prev = last.event.get<AcpEvent::MessageChunk>();
    if (!prev || prev->end_of_message || prev->text.empty() || prev->text.size() >= AcpEventQueue::kJoinedChunkBytes) {
      return false;
    }
    if (prev->thought != next.thought || prev->message_id != next.message_id || last.session_id != session_id) {
      return false;
    }
    if (prev->text.capacity() < AcpEventQueue::kJoinedChunkBytes) {
      prev->text.reserve(AcpEventQueue::kJoinedChunkBytes + next.text.size());
    }
    prev->text += next.text;
    return true;
  }
  // Runs `release` once the receiver has applied every event sent before this call (at once when
  // the receiver is gone).
  void send_fence(std::function<void()> release) const {
    wake_deferred();  // what this thread held back comes before the fence
    if (auto q = q_.lock()) q->push_fence(std::move(release));
    else release();
  }
  // Queues what this thread held back and wakes the receiver for it (before the thread blocks, or now
  // and then).
  void wake_deferred() const {
    if (deferring_ != this) return;
    auto q = q_.lock();
    if (!q) {
      held_.clear();
    } else if (!held_.empty()) {
      q->push_reader_batch(held_);
    } else {
      q->wake();
    }
  }

  class DeferredWakes {
   public:
    explicit DeferredWakes(const AcpEventSender& s) : s_(s), outer_(deferring_) { deferring_ = &s; }
    ~DeferredWakes() {
      s_.wake_deferred();
      deferring_ = outer_;
    }
    DeferredWakes(const DeferredWakes&) = delete;
    DeferredWakes& operator=(const DeferredWakes&) = delete;

   private:
    const AcpEventSender& s_;
    const AcpEventSender* outer_;
  };

 private:
  static inline thread_local const AcpEventSender* deferring_ = nullptr;
  std::weak_ptr<AcpEventQueue> q_;
  const bool join_chunks_;
  // The events held back by the thread in a DeferredWakes scope; only that thread touches them.
  mutable std::vector<AcpEventItem> held_;
};

}  // namespace morvet
