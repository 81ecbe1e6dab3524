// The connection's pending requests, each waiting for its reply in a slot of its own, and the log line of
// a reply, which the transport, the reader and the session control share.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace morvet {

// One waiting request's answer: a result value or an error text, delivered once.
class ReplySlot {
 public:
  enum class Outcome { Value, Closed, TimedOut };

  // False when the slot was already answered or closed.
  bool complete(Result<Json> value) {
    {
      std::lock_guard<std::mutex> g(mu_);
      if (value_ || closed_) return false;
      value_ = std::move(value);
    }
    cv_.notify_all();
    return true;
  }
  void close() {
    {
      std::lock_guard<std::mutex> g(mu_);
      if (value_) return;
      closed_ = true;
    }
    cv_.notify_all();
  }
  // The answer has been read and waits behind the events read before it; the waiter keeps waiting
  // for it whatever happens to the connection meanwhile.
  void hold() {
    std::lock_guard<std::mutex> g(mu_);
    held_ = true;
  }
  bool held() const {
    std::lock_guard<std::mutex> g(mu_);
    return held_;
  }
  // Waits until `deadline`; a value already there wins over an expired deadline.
  Outcome wait_until(std::chrono::steady_clock::time_point deadline, Result<Json>& out) {
    std::unique_lock<std::mutex> g(mu_);
    cv_.wait_until(g, deadline, [&] { return value_.has_value() || closed_; });
    if (value_) {
      out = std::move(*value_);
      value_.reset();
      closed_ = true;
      return Outcome::Value;
    }
    return closed_ ? Outcome::Closed : Outcome::TimedOut;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Result<Json>> value_;
  bool closed_ = false;
  bool held_ = false;
};

// The sending side kept in the pending map; dropping it unanswered closes the slot.
class ReplySender {
 public:
  explicit ReplySender(std::shared_ptr<ReplySlot> s) : slot_(std::move(s)) {}
  ReplySender(ReplySender&&) noexcept = default;
  ReplySender& operator=(ReplySender&& o) noexcept {
    if (slot_) slot_->close();
    slot_ = std::move(o.slot_);
    return *this;
  }
  ~ReplySender() {
    if (slot_) slot_->close();
  }
  void complete(Result<Json> v) {
    if (slot_) slot_->complete(std::move(v));
    slot_.reset();
  }
  void hold() {
    if (slot_) slot_->hold();
  }

 private:
  std::shared_ptr<ReplySlot> slot_;
};

struct PendingRequest {
  std::string method;
  std::optional<std::string> session_id;
  ReplySender reply;
};

using PendingRequestMap = std::unordered_map<uint64_t, PendingRequest>;

// The requests sent and not yet answered, and the next request id. Each operation takes the lock itself
// and lets it go before it returns, so no caller ever holds it; what must happen before a reader or a
// waiter can see a request gone (a prompt held, a reply delivered) happens inside the operation.
class PendingRequests {
 public:
  uint64_t next_id() { return next_id_.fetch_add(1); }
  size_t size() const;
  // Registers request `id`; one already registered under it is dropped (its slot closed).
  void insert(uint64_t id, PendingRequest request);
  // Takes request `id` back unanswered (its slot closed); false when none waits under the id.
  bool withdraw(uint64_t id);
  // Takes request `id` on its reply. A prompt comes back held (the waiter keeps waiting), its reply the
  // caller's to release once the events read before it are applied; any other request comes back with
  // `reply` delivered, so that a waiter that withdraws after the take still finds it. None when no
  // request waits under the id.
  std::optional<PendingRequest> take_replied(uint64_t id, Result<Json> reply);
  // Every request, taken at once.
  PendingRequestMap take_all();
  // The prompts of `session_id` (every prompt, without one, and a prompt sent without a session matches
  // any), lowest id first, each held.
  std::vector<std::pair<uint64_t, PendingRequest>> take_prompts(const std::optional<std::string>& session_id);
  // True when a prompt `take_prompts` would take waits.
  bool has_prompt(const std::optional<std::string>& session_id) const;
  // Every prompt taken and failed with `text`, delivered before the lock is let go.
  void fail_prompts(const std::string& text);

 private:
  std::atomic<uint64_t> next_id_{1};
  mutable std::mutex mu_;
  PendingRequestMap map_;
};

// Logs the reply to request `id`: ok, or its error.
void log_acp_reply(const std::string& method, uint64_t id, const Result<Json>& out);

}  // namespace morvet
