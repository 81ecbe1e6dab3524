// A mirror host for the mirror benchmarks: no tunnel, room for 16 clients, an empty front-end folder;
// stopped and its folder removed when it goes out of scope.
#pragma once
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "core/result.hpp"
#include "mirror/host.hpp"
#include "mirror/host_start.hpp"

namespace morvet_bench {

struct BenchMirror {
  std::shared_ptr<morvet::MirrorHost> host;
  uint16_t port = 0;
  std::string ws_path;  // the token's WebSocket path
  std::filesystem::path dist;

  BenchMirror() = default;
  BenchMirror(BenchMirror&&) = default;
  BenchMirror& operator=(BenchMirror&&) = delete;
  ~BenchMirror() {
    if (!host) return;  // moved from
    morvet::stop_mirror_host(*host);
    std::error_code ec;
    std::filesystem::remove_all(dist, ec);
  }
};

// Starts the host serving `name`'s own folder under the temporary folder.
inline morvet::Result<BenchMirror> start_bench_mirror(const std::string& name) {
  const std::filesystem::path dist = std::filesystem::temp_directory_path() / (name + "-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dist);
  morvet::MirrorHostOptions o;
  o.no_tunnel = true;
  o.max_clients = 16;
  o.dist = dist.string();
  BenchMirror m;
  m.dist = dist;
  m.host = std::make_shared<morvet::MirrorHost>(o);
  auto started = morvet::start_mirror_host(m.host);
  if (!started) return morvet::fail(started.error());
  m.port = *started->localPort;
  m.ws_path = "/t/" + *started->token + "/ws";
  return m;
}

}  // namespace morvet_bench
