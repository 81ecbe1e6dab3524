// The headless command bridge: a Unix socket speaking one JSON object per line, through which a
// front-end, a test or a script drives the running application as a page would.
#pragma once
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "core/result.hpp"

namespace morvet {
class CommandInvoker;
}

namespace morvet::platform {

class Shell;

// "<app home>/bridge.sock", or the path named by MORVET_GUI_BRIDGE_SOCKET.
std::filesystem::path bridge_socket_path();
std::filesystem::path bridge_key_path();

// A new per-launch key (64 hex digits), written to bridge.key with mode 0600.
Result<std::string> write_bridge_key(const std::filesystem::path& path);

// Runs a dispatcher call where synchronous commands must run (the shell's main loop).
using BridgeDeliver = std::function<void(std::function<void()>)>;

// What one client may cost the application. A connection has presented the key once one of its
// requests carried it; until then it gets no events and little room.
struct BridgeLimits {
  size_t max_line = 64u << 20;
  size_t max_line_before_key = 8u << 10;
  // Bytes waiting behind the line being written; a client that lets more pile up and then reads
  // nothing for `queue_stall` is closed.
  size_t max_queue = 8u << 20;
  std::chrono::milliseconds queue_stall{2000};
  // Whatever it reads, a client is closed once this many times `max_queue` waits.
  size_t hard_queue_factor = 8;
  size_t max_connections_before_key = 64;
  std::chrono::milliseconds key_deadline{10000};
  // The wait before accepting again when the process is out of file handles.
  std::chrono::milliseconds accept_backoff{100};
  // How long a dialog shown to the clients waits for an answer before it is cancelled.
  std::chrono::milliseconds dialog_timeout{120000};
};

class Bridge {
 public:
  ~Bridge();
  // Sends what is queued to the clients (waiting at most `timeout_ms`), then closes everything.
  void stop(int timeout_ms = 500);
  struct Impl;

 private:
  friend Result<std::unique_ptr<Bridge>> start_bridge(const std::filesystem::path&, std::string,
                                                      std::shared_ptr<Shell>, std::shared_ptr<const CommandInvoker>,
                                                      BridgeDeliver, BridgeLimits);
  explicit Bridge(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

// Listens on `socket_path` (mode 0600). A stale socket file is replaced; any other file there is an error.
Result<std::unique_ptr<Bridge>> start_bridge(const std::filesystem::path& socket_path, std::string key,
                                             std::shared_ptr<Shell> shell, std::shared_ptr<const CommandInvoker> dispatcher,
                                             BridgeDeliver deliver, BridgeLimits limits = {});

}  // namespace morvet::platform
