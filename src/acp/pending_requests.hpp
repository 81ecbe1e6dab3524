// The connection's pending requests and the log line of a reply, which the reader and the session control
// share with the connection's own requests.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "acp/client_impl.hpp"

namespace morvet {

// The caller holds the pending lock.
void insert_pending_request(PendingRequestMap& map, uint64_t id, PendingRequest request);
std::optional<PendingRequest> remove_pending_request(PendingRequestMap& map, uint64_t id);

// Logs the reply to request `id`: ok, or its error.
void log_acp_reply(const std::string& method, uint64_t id, const Result<Json>& out);

}  // namespace morvet
