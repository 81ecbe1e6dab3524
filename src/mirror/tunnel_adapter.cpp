// Ending a running tunnel: its container, then its process group.
#include "mirror/tunnel_adapter.hpp"

#include <chrono>
#include <csignal>
#include <thread>

#include "core/logging.hpp"
#include "core/named_thread.hpp"

namespace morvet {

namespace {

constexpr const char* kTunnelAdapterTarget = "morvet_gui_lib::mirror";

}  // namespace

void end_tunnel(TunnelAdapter& t) {
  if (t.docker_cleanup) t.docker_cleanup();
  if (!t.child) return;
  kill_tunnel_process_group(*t.child, t.pid);
  auto child = std::move(t.child);
  spawn_named_thread("tunnel-reaper", [child] { (void)child->wait(); });
}

void kill_tunnel_process_group(Child& child, std::optional<uint32_t> recorded_pid) {
  std::optional<int> pgid;
  if (recorded_pid && *recorded_pid > 1) pgid = static_cast<int>(*recorded_pid);
  else if (!child.reaped() && child.pid() > 1) pgid = child.pid();
  if (!pgid) return;
  if (::kill(-*pgid, SIGTERM) != 0)
    log_emit(LogLevel::Debug, kTunnelAdapterTarget, "mirror tunnel SIGTERM group failed; trying SIGKILL",
             {{"pgid", std::to_string(*pgid)}});
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  (void)::kill(-*pgid, SIGKILL);
  // The leader itself, should it have left the group.
  if (!child.reaped()) child.kill(SIGKILL);
}

}  // namespace morvet
