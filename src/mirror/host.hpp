// The mirror's managed state: start options, the live client limit and read-only flag, the running
// record with its phase, the attached application, the status report, and start and stop.
#pragma once
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/process.hpp"
#include "core/result.hpp"
#include "mirror/broadcast.hpp"
#include "mirror/tunnel_adapter.hpp"
#include "net/http_server.hpp"

namespace morvet {

namespace platform {
class EventEmitter;
}
class SessionManager;

struct MirrorHostOptions {
  std::optional<std::string> token;
  std::optional<std::string> dist;
  std::optional<uint16_t> port;
  uint32_t max_clients = 4;  // 1..16
  bool headless = false;
  bool no_tunnel = false;
};

enum class MirrorPhase : uint8_t { Stopped = 0, Starting, Local, WaitingTunnel, Live, TunnelDead, Error };

// "stopped", "starting", "local", "waiting_tunnel", "live", "tunnel_dead", "error".
std::string_view mirror_phase_text(MirrorPhase phase);
// The name log lines carry: "Stopped", "WaitingTunnel", ...
std::string_view mirror_phase_log_name(MirrorPhase phase);

// What the mirror's server, sessions and host share without the host's lock.
struct MirrorShared {
  MirrorBroadcast events{kMirrorBroadcastCapacity};
  std::atomic<size_t> clients{0};  // changed only by the admission slots of the WebSocket sessions
};

// One started mirror.
struct MirrorRunning {
  uint64_t run_id = 0;  // tells a start its own record from a later one
  std::shared_ptr<net::HttpShutdown> shutdown;  // present once the server listens
  std::shared_ptr<TunnelCancel> tunnel_cancel;   // a stop ends a tunnel that is still being opened
  std::optional<TunnelAdapter> tunnel;          // present once a tunnel has registered
  std::string token;
  std::string dist_dir;
  std::optional<std::string> public_url;
  std::optional<std::string> last_error;
  uint16_t port = 0;  // the requested port until the server is bound
  bool read_only = true;
  MirrorPhase phase = MirrorPhase::Starting;
};

// The application and session manager attached by the window's start or the headless start. The host
// holds them weakly: the application owns the host.
struct MirrorHostContext {
  std::weak_ptr<platform::EventEmitter> app;
  std::weak_ptr<SessionManager> sessions;
};

// A connection's own references, taken from the context at admission; either may be missing.
struct MirrorContextRefs {
  std::shared_ptr<platform::EventEmitter> app;
  std::shared_ptr<SessionManager> sessions;
};

struct MirrorStatus {
  bool running = false;
  std::optional<std::string> publicUrl;
  std::optional<std::string> lanUrl;
  std::optional<uint16_t> localPort;
  std::optional<std::string> token;
  std::optional<std::string> tokenTail;
  uint32_t clients = 0;
  uint32_t maxClients = 4;
  MirrorPhase phase = MirrorPhase::Stopped;
  std::optional<std::string> error;
  bool readOnly = true;
};

// Exactly one per process, created at start-up from the environment switches.
class MirrorHost {
 public:
  explicit MirrorHost(MirrorHostOptions options);

  const std::shared_ptr<MirrorShared> shared = std::make_shared<MirrorShared>();

  // The host mutex: held only for short reads and writes, never across a wait or a send.
  mutable std::mutex mu;
  std::optional<MirrorRunning> running;
  std::optional<MirrorHostContext> context;
  MirrorHostOptions options;
  uint32_t max_clients = 4;
  bool read_only = true;
  MirrorTunnelStarter tunnel_starter;  // how a start that wants a tunnel opens it
  uint64_t runs = 0;                   // records created so far
  std::optional<std::string> failed_start;  // why the last start failed (a port held): the stopped report's error
};

MirrorHostOptions mirror_host_options(const MirrorHost& host);
uint32_t mirror_host_max_clients(const MirrorHost& host);
// Replaces the attached application and session manager.
void mirror_host_attach(MirrorHost& host, const std::shared_ptr<platform::EventEmitter>& app,
                        const std::shared_ptr<SessionManager>& mgr);
// Strong references to what is attached (each missing when not attached or gone).
MirrorContextRefs mirror_host_context_refs(const MirrorHost& host);

// The local address of a mirror on `port`: "http://127.0.0.1:{port}/t/{token}/".
std::string local_mirror_url(uint16_t port, std::string_view token);
// Whether `p` is a regular file (an error counts as no).
bool index_file_exists(const std::filesystem::path& p);

// The last 6 characters (code points) of a token; the whole token when shorter.
std::string mirror_token_tail(std::string_view token);

// The report every mirror command answers with.
MirrorStatus mirror_status_snapshot(MirrorHost& host);
// The same with the host mutex already held by the caller.
MirrorStatus mirror_status_snapshot_locked(MirrorHost& host);
// Keys in the report's order; `lanUrl` is left out when absent.
Json serialize_mirror_status(const MirrorStatus& status);

// The machine's LAN address as a local UDP socket toward a public address sees it (IPv4, not
// loopback, link-local or unspecified); nothing is sent.
std::optional<std::string> mirror_lan_address();
// The filter of that probe, on an address in host byte order.
bool mirror_lan_address_usable(uint32_t address);

// The front-end folder: the configured one, else the first of dist, ../dist and ./dist with an
// index.html (made canonical), else "dist".
std::string resolve_mirror_dist(const std::optional<std::string>& configured);

// Takes the running record out, ends its tunnel and stops its server; a stopped host only logs.
void stop_mirror_host(MirrorHost& host);

// The setters and the token rotation of the mirror commands.
void mirror_set_max_clients(MirrorHost& host, uint32_t max_clients);
void mirror_set_read_only(MirrorHost& host, bool read_only);
// Fails with "mirror is not running".
Status mirror_rotate_token(MirrorHost& host);

// Announces a change of the session list to the desktop windows and every mirror client; without an
// application handle it does nothing.
void mirror_fanout(const std::shared_ptr<platform::EventEmitter>& app, MirrorHost* host, std::string_view reason,
                   std::string_view session_id);

}  // namespace morvet
