// The connection's pending requests, each waiting for its reply, and the log line of a reply.
#include "acp/pending_requests.hpp"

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

void insert_pending_request(PendingRequestMap& map, uint64_t id, PendingRequest request) {
  auto it = map.find(id);
  if (it != map.end()) {
    it->second = std::move(request);  // the earlier reply slot is dropped (closed)
  } else {
    map.emplace(id, std::move(request));
  }
}

std::optional<PendingRequest> remove_pending_request(PendingRequestMap& map, uint64_t id) {
  auto it = map.find(id);
  if (it == map.end()) return std::nullopt;
  PendingRequest r = std::move(it->second);
  map.erase(it);
  return r;
}

}  // namespace morvet
