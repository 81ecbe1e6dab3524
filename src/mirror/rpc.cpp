// The mirror's dispatcher: the read-only guard and the method lookup.
#include "mirror/rpc.hpp"

#include <array>
#include <mutex>

#include "mirror/host.hpp"

namespace morvet {

bool mirror_rpc_guarded(std::string_view method) {
  static constexpr std::array<std::string_view, 8> kGuarded = {
      "session.send",          "session.stop",        "session.create",         "session.resolvePermission",
      "session.resolvePlan", "session.resolveAskUser", "session.delete",       "session.rename"};
  for (auto m : kGuarded) {
    if (m == method) return true;
  }
  return false;
}

RpcResult mirror_rpc_dispatch(const Json& params, std::string_view method, MirrorHost& host,
                              const std::shared_ptr<platform::EventEmitter>& app,
                              const std::shared_ptr<SessionManager>& mgr) {
  (void)params;
  (void)app;
  (void)mgr;
  bool read_only = false;
  {
    std::lock_guard<std::mutex> g(host.mu);
    read_only = host.read_only;
  }
  if (read_only && mirror_rpc_guarded(method))
    return std::unexpected(RpcError{"UNSUPPORTED", "unsupported method: mirror is in read-only mode"});
  // No method is served over the mirror yet: every name is unknown.
  return std::unexpected(RpcError{"UNSUPPORTED", "unsupported method: " + std::string(method)});
}

}  // namespace morvet
