// The setup task that starts the loopback servers.
#include "shell/local_servers.hpp"

#include "commands/app_context.hpp"
#include "core/logging.hpp"
#include "files/media_protocol.hpp"
#include "files/media_server.hpp"
#include "platform/shell.hpp"
#include "providers/relay_proxy.hpp"

namespace morvet {

namespace {
// Starts the media server and then the relay proxy, in one sequence on the calling thread. A
// failed step is logged and the next one still runs, so the caller learns of a failure only from
// the log.
constexpr const char* kLocalServersTarget = "morvet_gui_lib";
}

void start_media_server(const std::shared_ptr<AppContext>& app, uint16_t port) {
  auto ep = launch_media_server(port);
  if (ep) {
    log_emit(LogLevel::Info, kLocalServersTarget, "media server ready", {{"base_url", (*ep)->base_url}});
    // The scheme gets the token only once the shell has accepted this endpoint, so the token in
    // use belongs to the managed server. Without a shell the new server is dropped as well.
    if (app->shell && app->shell->manage(*ep)) {
      set_media_scheme_token((*ep)->token);
    } else {
      drop_media_server_handle(**ep);  // the endpoint already managed stays in force
    }
  } else {
    log_emit(LogLevel::Error, kLocalServersTarget, "media server failed to start — local media previews may break",
             {{"error", ep.error()}});
  }
  if (auto r = relay_proxy_start(); !r) {
    log_emit(LogLevel::Warn, kLocalServersTarget, "relay stream proxy failed to start", {{"error", r.error()}});
  }
  // Comes after the proxy's start, because it points providers at that proxy.
  if (auto r = relay_route_providers(); !r) {
    log_emit(LogLevel::Warn, kLocalServersTarget, "relay stream proxy base_url repair failed", {{"error", r.error()}});
  }
}

}  // namespace morvet
