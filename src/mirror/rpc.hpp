// The mirror's remote calls: the error value and the dispatcher that the WebSocket session hands
// every request to.
#pragma once
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace morvet {

namespace platform {
class EventEmitter;
}
class SessionManager;
class MirrorHost;

// code: "BAD_PARAMS", "HOST_ERROR", "NOT_READY" or "UNSUPPORTED".
struct RpcError {
  std::string code;
  std::string message;
};

using RpcResult = std::expected<Json, RpcError>;

// The methods refused while the mirror is read-only.
bool mirror_rpc_guarded(std::string_view method);

// Runs one call to completion (it may block: callers run it on the blocking pool).
RpcResult mirror_rpc_dispatch(const Json& params, std::string_view method, MirrorHost& host,
                              const std::shared_ptr<platform::EventEmitter>& app,
                              const std::shared_ptr<SessionManager>& mgr);

}  // namespace morvet
