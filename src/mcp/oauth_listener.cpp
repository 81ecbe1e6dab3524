// The loopback socket an MCP OAuth sign-in listens on for the browser's redirect, and the status map each
// sign-in reports into.
#include "mcp/oauth_listener.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <map>
#include <mutex>

#include "core/file_io.hpp"

namespace morvet {

namespace {

// Owns the loopback socket for a sign-in redirect and keeps the latest sign-in status of each
// server. bind_oauth_callback_listener opens the socket and wraps it in a move-only
// OAuthCallbackListener, which closes it on destruction. The status map is separate from the
// socket, and its mutex guards both reads and writes.
std::mutex g_status_mu;
std::map<std::string, McpOAuthStatus> g_statuses;

}  // namespace

OAuthCallbackListener::OAuthCallbackListener(int fd, uint16_t port)
    : fd_(fd), port_(port), redirect_uri_(fmt::format("http://127.0.0.1:{}/callback", port)) {}

// The source gives up its descriptor, otherwise both destructors would close the same number.
OAuthCallbackListener::OAuthCallbackListener(OAuthCallbackListener&& o) noexcept
    : fd_(o.fd_), port_(o.port_), redirect_uri_(std::move(o.redirect_uri_)) {
  o.fd_ = -1;
}

OAuthCallbackListener& OAuthCallbackListener::operator=(OAuthCallbackListener&& o) noexcept {
  if (this != &o) {
    // The socket held so far is closed first, or its descriptor would leak.
    close();
    fd_ = o.fd_;
    port_ = o.port_;
    redirect_uri_ = std::move(o.redirect_uri_);
    o.fd_ = -1;
  }
  return *this;
}

OAuthCallbackListener::~OAuthCallbackListener() { close(); }

// Resetting to -1 makes a repeated call, or the destructor after it, do nothing.
void OAuthCallbackListener::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void set_mcp_oauth_status(const std::string& name, McpOAuthStatus status) {
  std::lock_guard<std::mutex> g(g_status_mu);
  g_statuses.insert_or_assign(name, std::move(status));
}

std::optional<McpOAuthStatus> get_mcp_oauth_status(const std::string& name) {
  std::lock_guard<std::mutex> g(g_status_mu);
  auto it = g_statuses.find(name);
  if (it == g_statuses.end()) return std::nullopt;
  // Returns a copy, so callers use it without the lock.
  return it->second;
}

Result<OAuthCallbackListener> bind_oauth_callback_listener() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(errno_text(errno));
  auto failed = [fd] {
    // Saved first, because close may change errno.
    const int err = errno;
    ::close(fd);
    return fail(errno_text(err));
  };
  const int on = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) return failed();
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port; getsockname below reads back which one.
  addr.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return failed();
  if (::listen(fd, 128) != 0) return failed();
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return failed();
  return OAuthCallbackListener(fd, ntohs(addr.sin_port));
}

}  // namespace morvet
