// Bringing the mirror up: the configured token's check, the running record, the server and the tunnel.
#include "mirror/host_start.hpp"

#include <filesystem>

#include "core/ids.hpp"
#include "core/logging.hpp"
#include "mirror/http.hpp"

namespace morvet {

namespace {

constexpr const char* kHostStartTarget = "morvet_gui_lib::mirror";
constexpr size_t kMinConfiguredTokenLength = 32;

// A configured token goes into URL paths and pages as it is: only URL-safe characters, and long
// enough that it cannot be guessed.
bool configured_token_usable(std::string_view t) {
  if (t.size() < kMinConfiguredTokenLength) return false;
  for (char c : t) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

Result<MirrorStatus> start_mirror_host(const std::shared_ptr<MirrorHost>& host) {
  auto is_running = [&] {
    std::lock_guard<std::mutex> g(host->mu);
    return host->running.has_value();
  };
  // A second start changes nothing.
  if (is_running()) return mirror_status_snapshot(*host);
  const MirrorHostOptions o = mirror_host_options(*host);
  if (o.token && !configured_token_usable(*o.token))
    return fail("ZIVO_MIRROR_TOKEN must be at least 32 characters, each a letter, a digit, \"-\" or \"_\"");
  const std::string token = o.token && !o.token->empty() ? *o.token : random_url_token();
  const uint16_t requested = o.port.value_or(0);
  const std::string dist = resolve_mirror_dist(o.dist);
  if (!index_file_exists(std::filesystem::path(dist) / "index.html"))
    log_emit(LogLevel::Warn, kHostStartTarget, "mirror dist index.html missing — serving placeholder until built",
             {{"path", dist}});
  uint64_t run_id = 0;
  auto cancel = std::make_shared<TunnelCancel>();
  {
    std::lock_guard<std::mutex> g(host->mu);
    // Checked again under the same hold that creates the record, so two starts cannot both create one.
    if (host->running) return mirror_status_snapshot_locked(*host);
    MirrorRunning r;
    r.run_id = run_id = ++host->runs;
    r.token = token;
    r.dist_dir = dist;
    r.port = requested;
    r.read_only = host->read_only;
    r.phase = MirrorPhase::Starting;
    r.tunnel_cancel = cancel;
    host->running = std::move(r);
    host->failed_start.reset();
  }
  {
    auto server = start_mirror_http_server(dist, host, requested);
    if (!server) {
      std::lock_guard<std::mutex> g(host->mu);
      if (host->running && host->running->run_id == run_id) {
        host->running.reset();
        host->failed_start = server.error();
      }
      return fail(server.error());
    }
    const uint16_t port = server->port;
    const std::string local = local_mirror_url(port, token);
    {
      std::lock_guard<std::mutex> g(host->mu);
      if (host->running && host->running->run_id == run_id) {
        MirrorRunning& r = *host->running;
        r.port = port;
        r.phase = o.no_tunnel ? MirrorPhase::Local : MirrorPhase::WaitingTunnel;
        r.public_url = local;
        r.shutdown = std::move(server->shutdown);
      }
      // Otherwise a stop came in meanwhile: the sender is dropped below and the server ends.
    }
    MirrorPhase phase = MirrorPhase::Local;
    std::optional<TunnelAdapter> adapter;
    std::optional<std::string> public_url = local;
    std::optional<std::string> last_error;
    if (o.no_tunnel) {
      log_emit(LogLevel::Info, kHostStartTarget, "mirror host local-only (ZIVO_MIRROR_NO_TUNNEL)",
               {{"port", std::to_string(port)}});
    } else {
      MirrorTunnelStarter starter;
      {
        std::lock_guard<std::mutex> g(host->mu);
        starter = host->tunnel_starter;
      }
      auto tunnel = starter ? starter(port, *cancel) : Result<MirrorTunnelStart>(fail("no tunnel adapter"));
      if (tunnel) {
        adapter = std::move(tunnel->adapter);
        std::string base = tunnel->public_url;
        while (!base.empty() && base.back() == '/') base.pop_back();
        phase = MirrorPhase::Live;
        public_url = fmt::format("{}/t/{}/", base, token);
      } else {
        log_emit(LogLevel::Error, kHostStartTarget, "mirror cloudflared tunnel failed", {{"error", tunnel.error()}});
        phase = MirrorPhase::Error;
        last_error = tunnel.error();
      }
    }
    {
      std::lock_guard<std::mutex> g(host->mu);
      if (host->running && host->running->run_id == run_id) {
        MirrorRunning& r = *host->running;
        r.phase = phase;
        r.public_url = public_url;
        r.last_error = last_error;
        r.tunnel = std::move(adapter);
        adapter.reset();
      }
    }
    // A stop came in while the tunnel opened: no public URL outlives the mirror.
    if (adapter) end_tunnel(*adapter);
    log_emit(LogLevel::Info, kHostStartTarget, "mirror host started",
             {{"port", std::to_string(port)},
              {"token_tail", mirror_token_tail(token)},
              {"phase", std::string(mirror_phase_log_name(phase))},
              {"no_tunnel", o.no_tunnel ? "true" : "false"},
              {"max_clients", std::to_string(mirror_host_max_clients(*host))}});
  }
  return mirror_status_snapshot(*host);
}

void headless_mirror_start_task(const std::shared_ptr<MirrorHost>& host) {
  auto st = start_mirror_host(host);
  if (st) {
    log_emit(LogLevel::Info, kHostStartTarget, "headless mirror host ready",
             {{"port", st->localPort ? std::to_string(*st->localPort) : "None"},
              {"phase", std::string(mirror_phase_log_name(st->phase))}});
  } else {
    log_emit(LogLevel::Error, kHostStartTarget, "headless mirror start failed", {{"error", st.error()}});
  }
}

}  // namespace morvet
