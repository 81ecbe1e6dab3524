// The record a chat connector hands the bridge, the bounded queue that carries it to the message pump,
// and the shutdown signal every connector of a running bridge watches.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "remote_im/recent_ids.hpp"

namespace morvet {

struct InboundMessage;

// What a noted message carries (see taken_notes): its note goes once its word is given, or at the
// latest when the last copy of the message is gone.
class TakenNoteTicket {
 public:
  virtual ~TakenNoteTicket() = default;
  // Notes that the message's turn has begun.
  virtual void running() const = 0;
  // The message has had its word (its answer, or the stop's): its note goes now, on the caller's thread,
  // so that a later start never gives a second one.
  virtual void answered() const = 0;
};

// The bridge's note of a message it has taken, shared by every copy of the message. Not part of what the
// message says: two messages compare alike whatever notes they carry.
struct TakenNote {
  std::shared_ptr<const TakenNoteTicket> ticket;
  bool operator==(const TakenNote&) const { return true; }
  void running() const {
    if (ticket) ticket->running();
  }
  void answered() const {
    if (ticket) ticket->answered();
  }
};

// Where a queue notes each message it takes (the bridge's note of taken messages).
class TakenNoteBook {
 public:
  virtual ~TakenNoteBook() = default;
  // Returns once the note is written; an empty note when none could be taken.
  virtual TakenNote note(const InboundMessage& m) = 0;
  // Notes every message of `batch` that has no note yet, in one write where the book can (what one poll
  // of a platform carried), each message given its note.
  virtual void note_all(std::vector<InboundMessage>& batch);
};

// Where a chat message came from, and so where its answer goes: what a note of the message keeps of it.
struct MessageAddress {
  std::string channel;
  std::string instance_id;
  std::string message_id;
  std::string chat_id;
  std::string chat_type;
  std::string sender_id;
  bool operator==(const MessageAddress&) const = default;
};

// One chat message as a connector accepted it. Every field is filled; a value the platform does not
// supply is an empty string. `chat_type` is "p2p" or "group"; `mentioned` is true in "p2p" chats.
struct InboundMessage : MessageAddress {
  std::string text;
  bool mentioned = false;
  // Set by the bridge's queue as it takes the message.
  TakenNote note;
  bool operator==(const InboundMessage&) const = default;
};

inline constexpr std::size_t kInboundQueueCapacity = 256;

class InboundQueue;

// A sending handle on the inbound queue. Copies share one registration: when the last copy of every
// handle made from `InboundQueue::sender()` is gone, the queue is closed for sending and the pump drains
// what is left and ends.
class InboundSender {
 public:
  InboundSender() = default;
  // Waits while the queue is full. False when the receiving side has closed (the pump ended or the
  // bridge stopped): the message is dropped and the caller may log the loss.
  bool send(InboundMessage message) const;
  // Records a platform's delivery id (an update, event or message id) for `instance_id`; Seen (false)
  // when the instance saw it lately, in this run of the bridge or an earlier one (the ids are kept in
  // the app home), so the caller acknowledges the redelivery and drops it. An empty id is always new.
  // With `sent_at`, the time a signed call says it was made: BeforeHorizon (false) when that lies before
  // what the ids kept can tell (see RecentIds).
  DeliveryCheck first_delivery(std::string_view instance_id, std::string_view delivery_id,
                               std::optional<std::chrono::system_clock::time_point> sent_at = std::nullopt) const;
  // Takes back a delivery id recorded by first_delivery whose message was not handed on (send failed),
  // so that the platform's redelivery of it is taken.
  void forget_delivery(std::string_view instance_id, std::string_view delivery_id) const;
  // Notes the messages of `batch` together ahead of their sends (the bridge's queues; nothing for a
  // queue without notes): a poll's reply, which the platform counts delivered as a whole once the next
  // poll goes past it, is noted before the first of it is handed on. Each send keeps its message's note.
  void note_ahead(std::vector<InboundMessage>& batch) const;
  explicit operator bool() const { return token_ != nullptr; }

 private:
  friend class InboundQueue;
  struct Token;
  std::shared_ptr<Token> token_;
};

// Many senders, one receiver, first in first out, at most `capacity` waiting messages.
class InboundQueue : public std::enable_shared_from_this<InboundQueue> {
 public:
  // With `notes`, each message is noted there before its send returns (the bridge's queues).
  static std::shared_ptr<InboundQueue> create(std::size_t capacity = kInboundQueueCapacity,
                                              std::shared_ptr<TakenNoteBook> notes = nullptr);

  // A new sending handle (a further registration; copy it to share that one).
  InboundSender sender();

  // Waits for the next message; nullopt once every sender is gone and the queue is empty, or once the
  // receiver has been closed.
  std::optional<InboundMessage> receive();
  // As `receive`, giving up after `timeout` with nullopt and `*timed_out` set.
  std::optional<InboundMessage> receive_for(std::chrono::milliseconds timeout, bool* timed_out);

  // What takes the messages sent once the receiver is closed: true when it has them (the next run's
  // queue, or a refusal to their chat), false to fail the send.
  using Onward = std::function<bool(InboundMessage)>;
  // The receiving side is gone: the messages still queued are taken out and given back (a reload hands
  // them to the next run); a send waiting for room, and every later one, goes to `onward` (and fails
  // without one).
  std::vector<InboundMessage> close_receiver(Onward onward = nullptr);

  bool senders_gone() const;
  std::size_t size() const;

 private:
  InboundQueue(std::size_t capacity, std::shared_ptr<TakenNoteBook> notes);
  friend class InboundSender;
  bool push(InboundMessage message);
  void sender_released();

  const std::size_t capacity_;
  const std::shared_ptr<TakenNoteBook> notes_;
  mutable std::mutex mu_;
  std::condition_variable readable_;
  std::condition_variable writable_;
  std::deque<InboundMessage> items_;
  std::size_t live_senders_ = 0;
  bool receiver_closed_ = false;
  Onward onward_;
};

// A one-value broadcast cell, false until the stop sets it. Connectors poll it, wait on it, or register
// a callback that breaks a blocking network read (closing a socket) when it turns true.
class ShutdownSignal {
 public:
  void trigger();
  bool triggered() const;
  // True as soon as the signal is set, false when `timeout` passed first.
  bool wait_for(std::chrono::milliseconds timeout) const;
  // Runs `fn` once when the signal turns true (at once, on this thread, when it already is). The
  // returned id removes the callback again.
  std::size_t on_trigger(std::function<void()> fn);
  void remove_callback(std::size_t id);

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool set_ = false;
  std::size_t next_id_ = 1;
  std::vector<std::pair<std::size_t, std::function<void()>>> callbacks_;
};

}  // namespace morvet
