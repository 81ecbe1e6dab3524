// The connects and sends under way, counted by chat for the chat's delete.
#include "session_manager/chat_acts.hpp"

#include <fmt/format.h>

#include <utility>

#include "stores/session_writes.hpp"

namespace morvet {

ChatActs::Act::Act(ChatActs* acts, std::string session_id) : acts_(acts), session_id_(std::move(session_id)) {}

ChatActs::Act::Act(Act&& o) noexcept : acts_(std::exchange(o.acts_, nullptr)), session_id_(std::move(o.session_id_)) {}

ChatActs::Act::~Act() {
  if (acts_) acts_->end(session_id_);
}

Result<ChatActs::Act> ChatActs::begin(const std::string& session_id) {
  std::lock_guard lock(mu_);
  // Looked at under this lock: a delete closes the chat's writes before it takes this lock to look at the
  // acts, so an act either counts before that look or sees the delete.
  if (chat_delete_begun(session_id)) return fail(fmt::format("chat deleted: {}", session_id));
  ++running_[session_id];
  return Act(this, session_id);
}

void ChatActs::end(const std::string& session_id) {
  {
    std::lock_guard lock(mu_);
    auto it = running_.find(session_id);
    if (it != running_.end() && --it->second == 0) running_.erase(it);
  }
  ended_.notify_all();
}

bool ChatActs::wait_settled(const std::string& session_id, std::stop_token stop,
                            std::chrono::steady_clock::time_point until) {
  std::unique_lock lock(mu_);
  return ended_.wait_until(lock, stop, until, [&] { return !running_.contains(session_id); });
}

ChatActs::ConnectTurn::ConnectTurn(ChatActs* acts, std::string session_id)
    : acts_(acts), session_id_(std::move(session_id)) {}

ChatActs::ConnectTurn::ConnectTurn(ConnectTurn&& o) noexcept
    : acts_(std::exchange(o.acts_, nullptr)), session_id_(std::move(o.session_id_)) {}

ChatActs::ConnectTurn::~ConnectTurn() {
  if (acts_) acts_->end_connect(session_id_);
}

ChatActs::ConnectTurn ChatActs::take_connect_turn(const std::string& session_id, ConnectHold& connect_hold) {
  std::unique_lock lock(mu_);
  bool let_go = false;
  if (connecting_.contains(session_id) && connect_hold.owns_lock()) {
    // The connect lock comes before this one: let go of both, then wait under this one alone.
    lock.unlock();
    connect_hold.unlock();
    let_go = true;
    lock.lock();
  }
  ended_.wait(lock, [&] { return !connecting_.contains(session_id); });
  connecting_.insert(session_id);
  lock.unlock();
  if (let_go) connect_hold.lock();
  return ConnectTurn(this, session_id);
}

void ChatActs::end_connect(const std::string& session_id) {
  {
    std::lock_guard lock(mu_);
    connecting_.erase(session_id);
  }
  ended_.notify_all();
}

}  // namespace morvet
