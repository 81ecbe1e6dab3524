// The loopback socket an MCP OAuth sign-in listens on for the browser's redirect, and the status map each
// sign-in reports into (the front-end polls it).
#pragma once
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "core/result.hpp"

namespace morvet {

// The bound loopback socket; closed when the owner goes away.
class OAuthCallbackListener {
 public:
  OAuthCallbackListener() = default;
  OAuthCallbackListener(int fd, uint16_t port);
  OAuthCallbackListener(OAuthCallbackListener&& o) noexcept;
  OAuthCallbackListener& operator=(OAuthCallbackListener&& o) noexcept;
  ~OAuthCallbackListener();
  int fd() const { return fd_; }
  uint16_t port() const { return port_; }
  const std::string& redirect_uri() const { return redirect_uri_; }
  void close();
  // Hands the socket to a new owner; this one is left without it.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::string redirect_uri_;
};

struct McpOAuthStatus {
  enum class Phase { Pending, Success, Error };
  Phase phase = Phase::Pending;
  std::string text;  // the authorize URL while pending, else the message
  std::chrono::steady_clock::time_point started_at{};
};

// Inserts or replaces the server's entry.
void set_mcp_oauth_status(const std::string& name, McpOAuthStatus status);
std::optional<McpOAuthStatus> get_mcp_oauth_status(const std::string& name);

Result<OAuthCallbackListener> bind_oauth_callback_listener();

}  // namespace morvet
