// The mirror host: its state and status report, the stop, the setters and the token
// rotation of its commands, and the fan-out of session-list changes.
#include "mirror/host.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <thread>
#include <filesystem>
#include <system_error>

#include "core/ids.hpp"
#include "core/logging.hpp"
#include "core/named_thread.hpp"
#include "core/text_util.hpp"
#include "mirror/tunnel.hpp"
#include "platform/event_emitter.hpp"

namespace morvet {

namespace fs = std::filesystem;

namespace {

constexpr const char* kHostTarget = "morvet_gui_lib::mirror";

}  // namespace

std::string local_mirror_url(uint16_t port, std::string_view token) {
  return fmt::format("http://127.0.0.1:{}/t/{}/", port, token);
}

bool index_file_exists(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

std::string_view mirror_phase_text(MirrorPhase phase) {
  switch (phase) {
    case MirrorPhase::Stopped: return "stopped";
    case MirrorPhase::Starting: return "starting";
    case MirrorPhase::Local: return "local";
    case MirrorPhase::WaitingTunnel: return "waiting_tunnel";
    case MirrorPhase::Live: return "live";
    case MirrorPhase::TunnelDead: return "tunnel_dead";
    case MirrorPhase::Error: return "error";
  }
  return "stopped";
}

std::string_view mirror_phase_log_name(MirrorPhase phase) {
  switch (phase) {
    case MirrorPhase::Stopped: return "Stopped";
    case MirrorPhase::Starting: return "Starting";
    case MirrorPhase::Local: return "Local";
    case MirrorPhase::WaitingTunnel: return "WaitingTunnel";
    case MirrorPhase::Live: return "Live";
    case MirrorPhase::TunnelDead: return "TunnelDead";
    case MirrorPhase::Error: return "Error";
  }
  return "Stopped";
}

MirrorHost::MirrorHost(MirrorHostOptions o) : options(std::move(o)) {
  max_clients = options.max_clients;
  tunnel_starter = [](uint16_t port, TunnelCancel& cancel) { return start_tunnel(port, TunnelConfig{}, cancel); };
}

MirrorHostOptions mirror_host_options(const MirrorHost& host) {
  std::lock_guard<std::mutex> g(host.mu);
  return host.options;
}

uint32_t mirror_host_max_clients(const MirrorHost& host) {
  std::lock_guard<std::mutex> g(host.mu);
  return host.max_clients;
}

void mirror_host_attach(MirrorHost& host, const std::shared_ptr<platform::EventEmitter>& app,
                        const std::shared_ptr<SessionManager>& mgr) {
  std::lock_guard<std::mutex> g(host.mu);
  host.context = MirrorHostContext{app, mgr};
}

MirrorContextRefs mirror_host_context_refs(const MirrorHost& host) {
  std::lock_guard<std::mutex> g(host.mu);
  if (!host.context) return {};
  return MirrorContextRefs{host.context->app.lock(), host.context->sessions.lock()};
}

std::string mirror_token_tail(std::string_view token) { return utf8_last_chars(token, 6); }

MirrorStatus mirror_status_snapshot(MirrorHost& host) {
  std::lock_guard<std::mutex> g(host.mu);
  return mirror_status_snapshot_locked(host);
}

namespace {

// A live tunnel whose process has ended leaves the local server up but the public URL dead.
void check_live_tunnel(MirrorRunning& r) {
  if (r.phase != MirrorPhase::Live || !r.tunnel || !r.tunnel->child) return;
  auto polled = r.tunnel->child->try_wait();
  if (polled && !*polled) return;
  if (r.tunnel->docker_cleanup) spawn_named_thread("docker-cleanup", r.tunnel->docker_cleanup);
  if (polled) {
    const ExitStatus& e = **polled;
    log_emit(LogLevel::Warn, kHostTarget, "mirror cloudflared process exited",
             {{"status", e.signal ? fmt::format("signal: {}", e.signal) : fmt::format("exit status: {}", e.code)},
              {"adapter", r.tunnel->adapter}});
  } else {
    log_emit(LogLevel::Warn, kHostTarget, "mirror cloudflared try_wait failed", {{"error", polled.error()}});
  }
  r.phase = MirrorPhase::TunnelDead;
  r.last_error = "cloudflared tunnel process exited";
  log::warn(kHostTarget, "mirror tunnel dead — host still up; panel should leave 已上線");
}

}  // namespace

MirrorStatus mirror_status_snapshot_locked(MirrorHost& host) {
  MirrorStatus s;
  s.maxClients = host.max_clients;
  if (!host.running) {
    s.readOnly = host.read_only;
    s.error = host.failed_start;
    return s;
  }
  MirrorRunning& r = *host.running;
  check_live_tunnel(r);
  s.running = true;
  s.clients = static_cast<uint32_t>(host.shared->clients.load());
  s.publicUrl = r.public_url ? *r.public_url : local_mirror_url(r.port, r.token);
  // The server listens on 127.0.0.1 only, so an address of the LAN would not reach it: no lanUrl.
  s.localPort = r.port;
  s.token = r.token;
  s.tokenTail = mirror_token_tail(r.token);
  s.phase = r.phase;
  s.error = r.last_error;
  s.readOnly = r.read_only;
  return s;
}

Json serialize_mirror_status(const MirrorStatus& s) {
  Json j = Json::object();
  j["running"] = s.running;
  j["publicUrl"] = json_or_null(s.publicUrl);
  if (s.lanUrl) j["lanUrl"] = *s.lanUrl;
  j["localPort"] = json_or_null(s.localPort);
  j["token"] = json_or_null(s.token);
  j["tokenTail"] = json_or_null(s.tokenTail);
  j["clients"] = s.clients;
  j["maxClients"] = s.maxClients;
  j["phase"] = std::string(mirror_phase_text(s.phase));
  j["error"] = json_or_null(s.error);
  j["readOnly"] = s.readOnly;
  return j;
}

bool mirror_lan_address_usable(uint32_t host_order) {
  const uint32_t a = host_order >> 24, b = (host_order >> 16) & 0xff;
  if (host_order == 0) return false;
  if (a == 127) return false;
  if (a == 169 && b == 254) return false;
  return true;
}

std::optional<std::string> mirror_lan_address() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> out;
  sockaddr_in any{};
  any.sin_family = AF_INET;
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(80);
  ::inet_pton(AF_INET, "1.1.1.1", &peer.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0) {
    int rc;
    do {
      // Connecting a UDP socket sends nothing; it only picks the route and so the local address.
      rc = ::connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer);
    } while (rc != 0 && errno == EINTR);
    sockaddr_in local{};
    socklen_t len = sizeof local;
    if (rc == 0 && ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0 && local.sin_family == AF_INET &&
        mirror_lan_address_usable(ntohl(local.sin_addr.s_addr))) {
      char buf[INET_ADDRSTRLEN] = {};
      if (::inet_ntop(AF_INET, &local.sin_addr, buf, sizeof buf) != nullptr) out = std::string(buf);
    }
  }
  ::close(fd);
  return out;
}

std::string resolve_mirror_dist(const std::optional<std::string>& configured) {
  if (configured) return *configured;
  for (const char* candidate : {"dist", "../dist", "./dist"}) {
    if (!index_file_exists(fs::path(candidate) / "index.html")) continue;
    std::error_code ec;
    auto canonical = fs::canonical(candidate, ec);
    return ec ? std::string(candidate) : canonical.string();
  }
  return "dist";
}

void stop_mirror_host(MirrorHost& host) {
  std::optional<MirrorRunning> taken;
  {
    std::lock_guard<std::mutex> g(host.mu);
    taken = std::move(host.running);
    host.running.reset();
    host.failed_start.reset();
  }
  // A tunnel still being opened is ended by its start, which finds the record gone.
  if (taken && taken->tunnel_cancel) taken->tunnel_cancel->cancel();
  if (taken && taken->tunnel) {
    end_tunnel(*taken->tunnel);
    log::info(kHostTarget, "mirror tunnel adapter stopped");
  }
  if (taken && taken->shutdown) {
    taken->shutdown->fire();
    log::info(kHostTarget, "mirror host stop requested (token invalidated)");
  } else {
    log::info(kHostTarget, "mirror host stop (was not running)");
  }
  // A stopped mirror keeps no client: sessions still open would outlive the token they came with.
  if (taken) mirror_broadcast_send(host.shared->events, std::string(MIRROR_CLOSE_ALL));
}

void mirror_set_max_clients(MirrorHost& host, uint32_t max_clients) {
  const uint32_t clamped = max_clients == 0 ? 1 : std::min<uint32_t>(max_clients, 16);
  std::lock_guard<std::mutex> g(host.mu);
  const uint32_t prev = host.max_clients;
  host.max_clients = clamped;
  host.options.max_clients = clamped;
  if (prev != clamped)
    log_emit(LogLevel::Info, kHostTarget, "mirror: max concurrent clients updated",
             {{"max_clients", std::to_string(clamped)}, {"prev", std::to_string(prev)}});
}

void mirror_set_read_only(MirrorHost& host, bool read_only) {
  std::lock_guard<std::mutex> g(host.mu);
  const bool prev = host.running ? host.running->read_only : host.read_only;
  host.read_only = read_only;
  if (host.running) host.running->read_only = read_only;
  if (prev != read_only)
    log_emit(LogLevel::Info, kHostTarget, "mirror: phone write access toggled",
             {{"read_only", read_only ? "true" : "false"}, {"allow_write", read_only ? "false" : "true"}});
}

Status mirror_rotate_token(MirrorHost& host) {
  const size_t clients = host.shared->clients.load();
  std::string tail;
  {
    std::lock_guard<std::mutex> g(host.mu);
    if (!host.running) return fail("mirror is not running");
    MirrorRunning& r = *host.running;
    r.token = random_url_token();
    tail = mirror_token_tail(r.token);
    if (r.public_url) {
      std::string base = r.public_url->substr(0, r.public_url->find("/t/"));
      while (!base.empty() && base.back() == '/') base.pop_back();
      r.public_url = fmt::format("{}/t/{}/", base, r.token);
    }
  }
  mirror_broadcast_send(host.shared->events, std::string(MIRROR_CLOSE_ALL));
  log_emit(LogLevel::Info, kHostTarget, "mirror: token rotated (old QR/sessions invalidated)",
           {{"token_tail", tail}, {"clients_disconnected", std::to_string(clients)}});
  return {};
}

void mirror_fanout(const std::shared_ptr<platform::EventEmitter>& app, MirrorHost* host, std::string_view reason,
                   std::string_view session_id) {
  if (!app) return;
  constexpr const char* kEvent = "sessions://changed";
  try {
    app->emit(kEvent, Json{{"reason", reason}, {"sessionId", session_id}});
  } catch (const std::exception&) {
    // A window that cannot take the event does not stop the mirror's clients from getting it.
  }
  if (host == nullptr) return;
  std::string text;
  try {
    SortedJson message = {{"type", "event"}, {"name", kEvent}, {"payload", {{"reason", reason}, {"sessionId", session_id}}}};
    text = message.dump();
  } catch (const std::exception& e) {
    log_emit(LogLevel::Warn, kHostTarget, "mirror fanout: serialize failed", {{"error", e.what()}, {"event", kEvent}});
    return;
  }
  mirror_broadcast_send(host->shared->events, std::move(text));
}

}  // namespace morvet
