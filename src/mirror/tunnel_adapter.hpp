// A running tunnel as the mirror host holds it: its process and clean-up, what a tunnel start gives,
// how the host opens one, and how it is ended.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/process.hpp"
#include "core/result.hpp"
#include "mirror/tunnel_cancel.hpp"

namespace morvet {

// A running tunnel: its process (its own process group) and, for a container, how to remove it.
struct TunnelAdapter {
  std::string adapter;                   // names the kind in log lines ("host_binary", "docker")
  std::shared_ptr<Child> child;          // polled without waiting by the status
  std::function<void()> docker_cleanup;  // removes the container; empty for a program of the host
  std::optional<uint32_t> pid;           // taken right after the spawn
  std::string public_url;                // without a trailing "/"
};

// What a tunnel start gives: the adapter and the tunnel's public URL.
struct MirrorTunnelStart {
  TunnelAdapter adapter;
  std::string public_url;
};

// Opens the public tunnel to the bound port, or fails with the reason; gives up once `cancel` fires.
using MirrorTunnelStarter = std::function<Result<MirrorTunnelStart>(uint16_t port, TunnelCancel& cancel)>;

// SIGTERM to the tunnel's process group, 200 ms, then SIGKILL to the group: the group of the pid
// recorded at spawn (so that children outliving a reaped leader go too), else of the running child.
void kill_tunnel_process_group(Child& child, std::optional<uint32_t> recorded_pid = std::nullopt);
// Removes the container (waiting for it), ends the process group and leaves the reaping to a thread.
void end_tunnel(TunnelAdapter& t);

}  // namespace morvet
