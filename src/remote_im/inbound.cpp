// The inbound queue's handles and the shutdown signal.
#include "remote_im/inbound.hpp"

#include "remote_im/recent_ids_file.hpp"

namespace morvet {

// Carries messages from many sender handles to one receiver through a bounded queue, and
// broadcasts a one-time stop. Copies of a handle share one token, whose destructor gives the
// registration back, so the queue can tell when no sender remains. A sent message is noted first,
// then waits for room and is queued; once the receiver is closed it goes to the stored onward
// function instead. One mutex guards a queue's items, sender count, closed flag and onward
// function. The stop signal has its own mutex and runs its callbacks after letting go of it.
struct InboundSender::Token {
  std::shared_ptr<InboundQueue> queue;
  ~Token() {
    if (queue) queue->sender_released();
  }
};

bool InboundSender::send(InboundMessage message) const {
  if (!token_ || !token_->queue) return false;
  return token_->queue->push(std::move(message));
}

DeliveryCheck InboundSender::first_delivery(std::string_view instance_id, std::string_view delivery_id,
                                            std::optional<std::chrono::system_clock::time_point> sent_at) const {
  if (!token_ || delivery_id.empty()) return {};
  return delivery_memory()->first_time(instance_id, delivery_id, RecentIds::Clock::now(), sent_at);
}

void InboundSender::forget_delivery(std::string_view instance_id, std::string_view delivery_id) const {
  if (!token_ || delivery_id.empty()) return;
  delivery_memory()->forget(instance_id, delivery_id);
}

// Messages that already carry a ticket are skipped, and push makes the same test, so a batch noted
// ahead is not noted a second time when each message is sent.
void TakenNoteBook::note_all(std::vector<InboundMessage>& batch) {
  for (auto& m : batch)
    if (!m.note.ticket) m.note = note(m);
}

void InboundSender::note_ahead(std::vector<InboundMessage>& batch) const {
  if (!token_ || !token_->queue || !token_->queue->notes_ || batch.empty()) return;
  token_->queue->notes_->note_all(batch);
}

std::shared_ptr<InboundQueue> InboundQueue::create(std::size_t capacity, std::shared_ptr<TakenNoteBook> notes) {
  // A capacity of 0 becomes 1: with 0 the test for room could never pass, and every send would
  // wait until the receiver closed. Plain new is used because the constructor is private, out of
  // reach of make_shared.
  return std::shared_ptr<InboundQueue>(new InboundQueue(capacity == 0 ? 1 : capacity, std::move(notes)));
}

InboundQueue::InboundQueue(std::size_t capacity, std::shared_ptr<TakenNoteBook> notes)
    : capacity_(capacity), notes_(std::move(notes)) {}

InboundSender InboundQueue::sender() {
  {
    std::lock_guard lock(mu_);
    // Counts one registration per call, not per copy: two calls give 2 however often the handles
    // are copied.
    ++live_senders_;
  }
  InboundSender s;
  s.token_ = std::make_shared<InboundSender::Token>();
  s.token_->queue = shared_from_this();
  return s;
}

bool InboundQueue::push(InboundMessage message) {
  // Written down before the sender tells its platform the message was delivered (a webhook's answer, the
  // next poll's offset); one handed on from a run before keeps its note.
  if (notes_ && !message.note.ticket) message.note = notes_->note(message);
  Onward onward;
  {
    std::unique_lock lock(mu_);
    // Closing the receiver also ends this wait, so a sender held up by a full queue is not left
    // blocked.
    writable_.wait(lock, [&] { return receiver_closed_ || items_.size() < capacity_; });
    if (!receiver_closed_) {
      items_.push_back(std::move(message));
      readable_.notify_one();
      return true;
    }
    // Copied rather than moved, because later sends need the same function.
    onward = onward_;
  }
  // Outside the lock: the next queue may wait for room, a refusal for its platform.
  return onward ? onward(std::move(message)) : false;
}

void InboundQueue::sender_released() {
  std::lock_guard lock(mu_);
  if (live_senders_ > 0) --live_senders_;
  // At zero the waiting receiver has to wake even though no message came, to see that none will.
  if (live_senders_ == 0) readable_.notify_all();
}

std::optional<InboundMessage> InboundQueue::receive() {
  std::unique_lock lock(mu_);
  readable_.wait(lock, [&] { return receiver_closed_ || !items_.empty() || live_senders_ == 0; });
  // Messages left behind by departed senders are still handed out one by one; only an empty queue
  // ends the drain.
  if (receiver_closed_ || items_.empty()) return std::nullopt;
  InboundMessage m = std::move(items_.front());
  items_.pop_front();
  writable_.notify_one();
  return m;
}

std::optional<InboundMessage> InboundQueue::receive_for(std::chrono::milliseconds timeout, bool* timed_out) {
  std::unique_lock lock(mu_);
  bool ready = readable_.wait_for(lock, timeout,
                                  [&] { return receiver_closed_ || !items_.empty() || live_senders_ == 0; });
  // Separates the two reasons for nullopt: true means nothing came in time and the caller may try
  // again, false means the queue has ended.
  if (timed_out) *timed_out = !ready;
  if (!ready || receiver_closed_ || items_.empty()) return std::nullopt;
  InboundMessage m = std::move(items_.front());
  items_.pop_front();
  writable_.notify_one();
  return m;
}

std::vector<InboundMessage> InboundQueue::close_receiver(Onward onward) {
  std::lock_guard lock(mu_);
  // The first close that names a way on keeps it (the pump's own close at its end names none).
  if (!onward_) onward_ = std::move(onward);
  receiver_closed_ = true;
  std::vector<InboundMessage> unread(std::make_move_iterator(items_.begin()), std::make_move_iterator(items_.end()));
  items_.clear();
  readable_.notify_all();
  writable_.notify_all();
  return unread;
}

bool InboundQueue::senders_gone() const {
  std::lock_guard lock(mu_);
  return live_senders_ == 0;
}

std::size_t InboundQueue::size() const {
  std::lock_guard lock(mu_);
  return items_.size();
}

void ShutdownSignal::trigger() {
  std::vector<std::pair<std::size_t, std::function<void()>>> run;
  {
    std::lock_guard lock(mu_);
    if (set_) return;
    set_ = true;
    // The callbacks are taken out under the lock and run after it is released, so one of them may
    // call back into this signal without deadlock. From the swap on, remove_callback no longer
    // finds them.
    run.swap(callbacks_);
    cv_.notify_all();
  }
  for (auto& [id, fn] : run) fn();
}

bool ShutdownSignal::triggered() const {
  std::lock_guard lock(mu_);
  return set_;
}

bool ShutdownSignal::wait_for(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return set_; });
}

std::size_t ShutdownSignal::on_trigger(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    // Test and registration share one lock: a trigger either finds the callback in the list or has
    // already set the flag seen here, so it runs once and is not missed.
    if (!set_) {
      std::size_t id = next_id_++;
      callbacks_.emplace_back(id, std::move(fn));
      return id;
    }
  }
  fn();
  // Real ids start at 1, so removing id 0 later matches nothing.
  return 0;
}

void ShutdownSignal::remove_callback(std::size_t id) {
  std::lock_guard lock(mu_);
  std::erase_if(callbacks_, [&](const auto& c) { return c.first == id; });
}

}  // namespace morvet
