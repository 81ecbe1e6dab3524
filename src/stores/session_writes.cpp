// The door of every write for one chat, and the chats deleted in this process that it refuses.
#include "stores/session_writes.hpp"

#include <fmt/format.h>

#include <condition_variable>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "core/logging.hpp"

namespace morvet {

namespace {
constexpr const char* kSessionWritesTarget = "morvet_gui_lib::stores::session_writes";

struct ChatWrites {
  std::mutex mu;
  std::condition_variable ended;
  std::unordered_map<std::string, size_t> running;  // chats with writes under way, how many
  // The chats whose writes are closed: kept for the process's life, since a deleted chat's turn, its title
  // and its kept rows may come back at any later time. One id per chat the user deleted.
  std::unordered_set<std::string> closed;
  // Of those, the chats whose delete went through.
  std::unordered_set<std::string> deleted;
};

// Never destroyed: writes run until the process's last moment.
ChatWrites& chat_writes() {
  static auto* writes = new ChatWrites;
  return *writes;
}
}  // namespace

Result<SessionWrite> SessionWrite::admit(std::string_view session_id) {
  ChatWrites& w = chat_writes();
  std::string id(session_id);
  if (id.empty()) return SessionWrite(std::string());  // no chat's folder: the path's own check refuses it
  std::lock_guard lock(w.mu);
  if (w.closed.contains(id)) return fail(fmt::format("chat deleted: {}", id));
  ++w.running[id];
  return SessionWrite(std::move(id));
}

SessionWrite::SessionWrite(std::string session_id) : session_id_(std::move(session_id)) {}

SessionWrite::SessionWrite(SessionWrite&& o) noexcept : session_id_(std::exchange(o.session_id_, std::string())) {}

SessionWrite::~SessionWrite() {
  if (session_id_.empty()) return;
  ChatWrites& w = chat_writes();
  {
    std::lock_guard lock(w.mu);
    auto it = w.running.find(session_id_);
    if (it != w.running.end() && --it->second == 0) w.running.erase(it);
  }
  w.ended.notify_all();
}

bool close_session_writes(std::string_view session_id, std::chrono::milliseconds bound) {
  ChatWrites& w = chat_writes();
  const std::string id(session_id);
  std::unique_lock lock(w.mu);
  const bool closed_now = w.closed.insert(id).second;
  if (w.ended.wait_for(lock, bound, [&] { return !w.running.contains(id); })) return closed_now;
  log::warn(kSessionWritesTarget, "chat deleted while {} of its writes still run after {} ms session={}",
            w.running.at(id), bound.count(), id);
  return closed_now;
}

void confirm_session_deleted(std::string_view session_id) {
  ChatWrites& w = chat_writes();
  std::lock_guard lock(w.mu);
  w.deleted.insert(std::string(session_id));
}

void reopen_session_writes(std::string_view session_id) {
  ChatWrites& w = chat_writes();
  std::lock_guard lock(w.mu);
  w.closed.erase(std::string(session_id));
}

bool chat_deleted(std::string_view session_id) {
  ChatWrites& w = chat_writes();
  std::lock_guard lock(w.mu);
  return w.deleted.contains(std::string(session_id));
}

bool chat_delete_begun(std::string_view session_id) {
  ChatWrites& w = chat_writes();
  std::lock_guard lock(w.mu);
  return w.closed.contains(std::string(session_id));
}

}  // namespace morvet
