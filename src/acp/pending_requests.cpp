// The connection's pending requests, each waiting for its reply, taken under their lock, and the log line
// of a reply.
#include "acp/pending_requests.hpp"

#include <algorithm>

#include "acp/connection_state.hpp"
#include "core/logging.hpp"

namespace morvet {

void log_acp_reply(const std::string& method, uint64_t id, const Result<Json>& out) {
  if (out) {
    log::info(kAcpLogTarget, "acp ← {} id={} ok", method, id);
  } else {
    log::warn(kAcpLogTarget, "acp ← {} id={} error: {}", method, id, out.error());
  }
}

namespace {

// An absent session id on either side acts as a wildcard: sid "a" matches a prompt of "a" or one
// with no session, but not one of "b". take_prompts and has_prompt share this test, so they agree
// on what matches.
bool is_prompt_of(const PendingRequest& p, const std::optional<std::string>& sid) {
  return p.method == "session/prompt" && (!sid || !p.session_id || *sid == *p.session_id);
}

}  // namespace

size_t PendingRequests::size() const {
  std::lock_guard<std::mutex> g(mu_);
  return map_.size();
}

void PendingRequests::insert(uint64_t id, PendingRequest request) {
  std::lock_guard<std::mutex> g(mu_);
  auto it = map_.find(id);
  if (it != map_.end()) {
    it->second = std::move(request);  // the earlier reply slot is dropped (closed)
  } else {
    map_.emplace(id, std::move(request));
  }
}

bool PendingRequests::withdraw(uint64_t id) {
  std::lock_guard<std::mutex> g(mu_);
  // Erasing the entry destroys its sender, which closes the slot and wakes the waiter with Closed.
  return map_.erase(id) > 0;
}

std::optional<PendingRequest> PendingRequests::take_replied(uint64_t id, Result<Json> reply) {
  std::lock_guard<std::mutex> g(mu_);
  auto it = map_.find(id);
  if (it == map_.end()) return std::nullopt;
  PendingRequest r = std::move(it->second);
  map_.erase(it);
  // Done while mu_ is still held, so whoever next finds the id gone from the map also finds the
  // slot held or answered, never in between.
  if (r.method == "session/prompt") {
    r.reply.hold();
  } else {
    r.reply.complete(std::move(reply));
  }
  return r;
}

PendingRequestMap PendingRequests::take_all() {
  PendingRequestMap taken;
  std::lock_guard<std::mutex> g(mu_);
  // The swap leaves an empty map in one step; next_id_ is untouched, so ids go on counting.
  taken.swap(map_);
  return taken;
}

std::vector<std::pair<uint64_t, PendingRequest>> PendingRequests::take_prompts(
    const std::optional<std::string>& session_id) {
  std::vector<std::pair<uint64_t, PendingRequest>> taken;
  std::lock_guard<std::mutex> g(mu_);
  // The map has no order, so matching ids are gathered and sorted first: 7, 3, 5 are taken as 3,
  // 5, 7. Erasing waits until that walk is over.
  std::vector<uint64_t> ids;
  for (const auto& [id, p] : map_) {
    if (is_prompt_of(p, session_id)) ids.push_back(id);
  }
  std::sort(ids.begin(), ids.end());
  for (uint64_t id : ids) {
    auto it = map_.find(id);
    it->second.reply.hold();
    // The move empties the map's sender, so the erase below closes no slot.
    taken.emplace_back(id, std::move(it->second));
    map_.erase(it);
  }
  return taken;
}

bool PendingRequests::has_prompt(const std::optional<std::string>& session_id) const {
  std::lock_guard<std::mutex> g(mu_);
  for (const auto& [id, p] : map_) {
    if (is_prompt_of(p, session_id)) return true;
  }
  return false;
}

void PendingRequests::fail_prompts(const std::string& text) {
  std::lock_guard<std::mutex> g(mu_);
  for (auto it = map_.begin(); it != map_.end();) {
    if (it->second.method == "session/prompt") {
      // Completing also lets go of the slot, so the destructor run by the erase has nothing left
      // to close.
      it->second.reply.complete(fail(text));
      it = map_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace morvet
