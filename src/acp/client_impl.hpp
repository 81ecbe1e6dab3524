// Inside one agent connection: the record's fields and locks and the reply slots.
#pragma once
#include <atomic>
#include <cstdint>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "acp/client.hpp"
#include "acp/event_queue.hpp"
#include "acp/fast_parse.hpp"

namespace morvet {

inline constexpr const char* kAcpLogTarget = "morvet_gui_lib::acp_client";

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

struct AcpClient::Impl {
  Impl(std::string program, std::string cwd, const std::shared_ptr<AcpEventReceiver::Queue>& queue, AcpTuning tuning)
      : program(std::move(program)), cwd(std::move(cwd)), events(queue), tuning(tuning) {}
  ~Impl();

  const std::string program;
  const std::string cwd;
  AcpEventSender events;
  // The line reader's fast parse with what it keeps between lines: used on the reader's thread alone.
  FastUpdateReader fast_updates;
  const AcpTuning tuning;
  bool no_mcp_servers = false;
  bool soft_auth = false;

  std::mutex child_mu;  // held across the kill's wait
  std::unique_ptr<AcpChild> child;
  std::optional<int> child_pid;

  std::timed_mutex stdin_mu;  // held across one line's write
  int write_fd = -1;
  bool write_is_socket = false;

  std::atomic<uint64_t> next_request_id{1};
  mutable std::mutex pending_mu;
  PendingRequestMap pending;

  mutable std::mutex session_mu;
  std::optional<std::string> agent_session_id;

  mutable std::mutex stderr_mu;
  std::deque<std::string> stderr_tail;

  // The steady clock's count at the last inbound line or written request; kNoActivity before either.
  // Every line of the agent's output sets it, so it is one atomic store rather than a lock.
  static constexpr int64_t kNoActivity = INT64_MIN;
  std::atomic<int64_t> last_activity{kNoActivity};

  mutable std::mutex sandbox_mu;
  std::optional<std::string> sandbox_profile;

  std::atomic<bool> alive{true};

  std::chrono::steady_clock::duration secs(uint64_t n) const {
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(tuning.second) * static_cast<int64_t>(n);
  }
  // Whole nominal seconds in a duration.
  uint64_t whole_secs(std::chrono::steady_clock::duration d) const {
    if (d.count() <= 0) return 0;
    auto unit = std::chrono::duration_cast<std::chrono::steady_clock::duration>(tuning.second);
    return unit.count() > 0 ? static_cast<uint64_t>(d / unit) : 0;
  }
  void close_writer();
  // The same with stdin_mu already held.
  void close_writer_locked();
};

}  // namespace morvet
