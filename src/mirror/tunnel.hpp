// The public tunnel to the mirror: cloudflared run from the Mac or in a Docker container, the Docker
// preparation, and the readiness wait with its single HTTP/2 retry.
#pragma once
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "mirror/tunnel_adapter.hpp"
#include "mirror/tunnel_cancel.hpp"

namespace morvet {

namespace fs = std::filesystem;

inline constexpr const char* kDockerTunnelPrefix = "zivo-mirror-cloudflared-";
inline constexpr const char* kDefaultTunnelImage = "cloudflare/cloudflared:latest";
// Put on every container we start; the clean-up of stale containers looks for both labels.
inline constexpr const char* kTunnelMarkerLabel = "com.morvet.gui.mirror";
inline constexpr const char* kTunnelInstanceLabel = "com.morvet.gui.mirror.instance";
inline constexpr size_t kMaxStaleContainers = 32;

// Where the programs are looked for and how long each step may take (tests shorten them).
struct TunnelConfig {
  std::vector<fs::path> cloudflared_locations = {"/opt/homebrew/bin/cloudflared", "/usr/local/bin/cloudflared",
                                                 "/opt/homebrew/sbin/cloudflared", "/usr/local/sbin/cloudflared"};
  std::vector<fs::path> docker_locations = {"/Applications/Docker.app/Contents/Resources/bin/docker",
                                            "/opt/homebrew/bin/docker", "/usr/local/bin/docker", "/usr/bin/docker"};
  std::chrono::milliseconds host_ready_limit{90000};
  std::chrono::milliseconds docker_ready_limit{180000};
  std::chrono::milliseconds docker_call_limit{8000};
  // Tells this workbench's containers from another's; from the application home when empty.
  std::string instance_id;
};

// The instance id of this application home: a hash of its path, 16 hexadecimal digits.
std::string mirror_tunnel_instance_id(const TunnelConfig& config);

struct DockerTunnelPlan {
  fs::path docker;
  std::string image;
  std::string container;
};

// One run: the host's cloudflared (docker empty) or the image in a container.
struct TunnelLaunch {
  std::optional<fs::path> cloudflared;
  std::optional<DockerTunnelPlan> docker;
};

std::optional<fs::path> find_docker_cli(const TunnelConfig& config);
enum class DockerDaemon { Ready, Unavailable, TimedOut };
DockerDaemon docker_daemon_ready(const fs::path& docker, const TunnelConfig& config);
// The valid stale container ids of a `docker ps --quiet` listing: 1 to 64 hexadecimal digits, the
// first 32 at most.
std::vector<std::string> stale_container_ids(std::string_view listing);
Status remove_stale_docker_tunnels(const fs::path& docker, const TunnelConfig& config);
// The docker program, the image and a fresh container name for a run toward `port`.
Result<DockerTunnelPlan> prepare_docker_tunnel(uint16_t port, const TunnelConfig& config);
// "docker rm --force <container>", within the docker time limit; the outcome is only logged.
void remove_docker_tunnel(const fs::path& docker, const std::string& container, const TunnelConfig& config);

std::optional<fs::path> find_host_cloudflared(const TunnelConfig& config);
Result<TunnelLaunch> select_tunnel_launch(uint16_t port, const TunnelConfig& config);
// The program and arguments of one run.
std::vector<std::string> tunnel_launch_argv(const TunnelLaunch& launch, uint16_t port, bool http2,
                                            const TunnelConfig& config);

struct TunnelFailure {
  std::string message;
  bool retry_http2 = false;
};
std::expected<MirrorTunnelStart, TunnelFailure> spawn_tunnel(const TunnelLaunch& launch, uint16_t port, bool http2,
                                                             const TunnelConfig& config, TunnelCancel& cancel);
// The whole tunnel start: the launch, the run, and for Docker one rerun over HTTP/2.
Result<MirrorTunnelStart> start_tunnel(uint16_t port, const TunnelConfig& config, TunnelCancel& cancel);

}  // namespace morvet
