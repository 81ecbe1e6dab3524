// One mirror client's WebSocket session: counted in, greeted, fed the broadcast and answered.
#pragma once
#include <memory>
#include <optional>

#include "core/json.hpp"
#include "mirror/host.hpp"
#include "net/ws_server.hpp"

namespace morvet {

struct AccountStatus;

inline constexpr int MIRROR_WS_PROTOCOL = 1;

// With an account status: signedIn, displayName (else the e-mail), email and channel; without one
// exactly signedIn false and displayName null.
SortedJson mirror_account_summary(const std::optional<AccountStatus>& account);

// The payload of "mirror://hello".
SortedJson mirror_hello_payload(const MirrorStatus& status, const std::optional<AccountStatus>& account);

// Serves the connection until it ends; returns at once (the session runs on the connection's strand
// and the blocking pool).
void mirror_ws_session(std::shared_ptr<net::WsServerConnection> conn, std::shared_ptr<MirrorHost> host,
                       MirrorContextRefs context);

}  // namespace morvet
