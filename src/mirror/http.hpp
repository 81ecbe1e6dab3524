// The mirror's web server: the route table behind the token check, front-end serving with the entry
// page's rewrite, the WebSocket admission, and the server's start.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "mirror/auth_limiter.hpp"
#include "net/http_server.hpp"

namespace morvet {

class MirrorHost;

struct MirrorHttpState {
  std::string dist_dir;
  std::shared_ptr<MirrorHost> host;
  std::shared_ptr<MirrorAuthLimiter> limiter = std::make_shared<MirrorAuthLimiter>();
};

// What follows the token segment of "/t/{token}/…" (empty for "/t/{token}" and "/t/{token}/");
// nullopt for a path outside "/t/".
std::optional<std::string> token_path_rest(std::string_view path);
// The path as logged: "/t/<redacted>/" and the rest, or a path outside "/t/" cut to 120 characters.
std::string redact_mirror_path(std::string_view path);
// The user-agent header as logged: visible ASCII and tabs only (else "-"), cut to 120 characters.
std::string mirror_user_agent_summary(const std::optional<std::string>& header);

std::string mirror_mime_type(std::string_view path);
// 200 with the file of `rel` inside `folder`, or 404 "Not Found" for anything that cannot be served.
net::HttpResponse serve_dist_file(const std::string& folder, std::string_view rel);
// The entry page: root-absolute src and href moved under "/t/{token}", the head block injected.
std::string rewrite_mirror_index(std::string_view html, std::string_view token);
std::string mirror_placeholder_page(std::string_view token);

// The query of the WebSocket upgrade: its `token`, or the 400 text for a repeated one.
Result<std::optional<std::string>> decode_mirror_ws_query(std::string_view query);

net::HttpHandler build_mirror_router(MirrorHttpState state);

struct MirrorHttpStarted {
  uint16_t port = 0;
  std::unique_ptr<net::HttpShutdown> shutdown;
};

// Binds 127.0.0.1:`port` (0: any free port) and serves until the shutdown is fired or dropped.
// Errors: "mirror bind 127.0.0.1:{port}: {}" and "mirror local_addr: {}".
Result<MirrorHttpStarted> start_mirror_http_server(const std::string& dist_dir, const std::shared_ptr<MirrorHost>& host,
                                                   uint16_t port);

}  // namespace morvet
