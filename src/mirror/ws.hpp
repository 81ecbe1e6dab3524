// One mirror client's WebSocket session: counted in, greeted, fed the broadcast and answered.
#pragma once
#include <cstdint>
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

// One place among the mirror's connected clients, taken at admission, before the handshake, so that
// upgrades admitted at the same moment cannot pass the limit together. It is given back when the
// last reference goes: at the session's end, or with an upgrade that never opened.
class MirrorClientSlot {
 public:
  // Takes a place when fewer than `limit` are taken, in one atomic step; nullptr otherwise.
  static std::shared_ptr<MirrorClientSlot> reserve(std::shared_ptr<MirrorShared> shared, uint32_t limit);
  MirrorClientSlot(const MirrorClientSlot&) = delete;
  MirrorClientSlot& operator=(const MirrorClientSlot&) = delete;
  ~MirrorClientSlot() { (void)release(); }
  // Gives the place back (never below zero); the count after it. Later calls do nothing.
  size_t release();

 private:
  explicit MirrorClientSlot(std::shared_ptr<MirrorShared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<MirrorShared> shared_;
};

// Serves the connection until it ends, holding `slot` until then; returns at once (the session runs
// on the connection's strand and the blocking pool).
void mirror_ws_session(std::shared_ptr<net::WsServerConnection> conn, std::shared_ptr<MirrorHost> host,
                       MirrorContextRefs context, std::shared_ptr<MirrorClientSlot> slot);

}  // namespace morvet
