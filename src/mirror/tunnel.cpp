// The cloudflared tunnel: finding the program (or Docker and its image), the Docker preparation with
// the stale-container clean-up, the run and its readiness wait, the HTTP/2 rerun and the clean-up.
#include "mirror/tunnel.hpp"

#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <system_error>

#include "agent_env/cli_probe.hpp"
#include "core/logging.hpp"
#include "core/paths.hpp"
#include "core/process.hpp"
#include "core/sha256.hpp"
#include "core/text_util.hpp"
#include "mirror/tunnel_output.hpp"

namespace morvet {

namespace {

constexpr const char* kTunnelTarget = "morvet_gui_lib::mirror::tunnel";
constexpr const char* kHostGateway = "host.docker.internal";

bool regular_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// The first of two variables that is set (and valid text) decides; the other is not read then.
std::optional<std::string> first_set_env(const char* first, const char* second) {
  for (const char* name : {first, second}) {
    const char* v = std::getenv(name);
    if (v != nullptr && is_valid_utf8(v)) return std::string(trim_unicode(v));
  }
  return std::nullopt;
}

// A docker command with every stream on the null device (stdout piped when `collect`).
Command docker_command(const fs::path& docker, std::vector<std::string> args, bool collect) {
  Command cmd(docker.string(), std::move(args));
  cmd.stdin_mode = Stdio::Null;
  cmd.stdout_mode = collect ? Stdio::Pipe : Stdio::Null;
  cmd.stderr_mode = Stdio::Null;
  return cmd;
}

bool hex_id(std::string_view s) {
  if (s.empty() || s.size() > 64) return false;
  for (char c : s) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!ok) return false;
  }
  return true;
}

std::string instance_label(const TunnelConfig& config) {
  return fmt::format("{}={}", kTunnelInstanceLabel, mirror_tunnel_instance_id(config));
}

}  // namespace

std::string mirror_tunnel_instance_id(const TunnelConfig& config) {
  if (!config.instance_id.empty()) return config.instance_id;
  return sha256_hex(app_home_dir().string()).substr(0, 16);
}

std::optional<fs::path> find_docker_cli(const TunnelConfig& config) {
  if (auto p = find_in_path("docker")) return p;
  for (const auto& p : config.docker_locations) {
    if (regular_file(p)) return p;
  }
  return std::nullopt;
}

DockerDaemon docker_daemon_ready(const fs::path& docker, const TunnelConfig& config) {
  auto out = run_process(docker_command(docker, {"info", "--format", "{{.ServerVersion}}"}, false),
                         config.docker_call_limit);
  if (!out) return DockerDaemon::Unavailable;
  if (out->timed_out) return DockerDaemon::TimedOut;
  return out->status.success() ? DockerDaemon::Ready : DockerDaemon::Unavailable;
}

std::vector<std::string> stale_container_ids(std::string_view listing) {
  std::vector<std::string> ids;
  const std::string text = utf8_lossy(listing);
  for (std::string_view line : text_lines(text)) {
    std::string_view id = trim_unicode(line);
    if (!hex_id(id)) continue;
    ids.emplace_back(id);
    if (ids.size() == kMaxStaleContainers) break;
  }
  return ids;
}

Status remove_stale_docker_tunnels(const fs::path& docker, const TunnelConfig& config) {
  // Only containers that carry our marker and this application home's id: never another's.
  auto listed = run_process(docker_command(docker,
                                           {"ps", "--all", "--quiet", "--filter",
                                            std::string("name=") + kDockerTunnelPrefix, "--filter",
                                            std::string("label=") + kTunnelMarkerLabel + "=1", "--filter",
                                            "label=" + instance_label(config)},
                                           true),
                            config.docker_call_limit);
  if (!listed || listed->timed_out || !listed->status.success())
    return fail("cloudflared not found on PATH and stale Docker mirror cleanup could not be checked — restart "
                "Docker Desktop and retry");
  const std::vector<std::string> ids = stale_container_ids(listed->stdout_bytes);
  if (ids.empty()) return {};
  std::vector<std::string> args = {"rm", "--force"};
  args.insert(args.end(), ids.begin(), ids.end());
  auto removed = run_process(docker_command(docker, std::move(args), false), config.docker_call_limit);
  if (!removed || removed->timed_out || !removed->status.success())
    return fail("cloudflared not found on PATH and stale Docker mirror containers could not be removed — restart "
                "Docker Desktop and retry");
  log_emit(LogLevel::Info, kTunnelTarget, "mirror stale Docker tunnels removed", {{"count", std::to_string(ids.size())}});
  return {};
}

Result<DockerTunnelPlan> prepare_docker_tunnel(uint16_t port, const TunnelConfig& config) {
  auto docker = find_docker_cli(config);
  if (!docker)
    return fail("cloudflared not found on PATH and Docker CLI is unavailable — install cloudflared (`brew install "
                "cloudflared`), or install/start Docker Desktop, or set MORVET_MIRROR_NO_TUNNEL=1 / "
                "ZIVO_MIRROR_NO_TUNNEL=1");
  switch (docker_daemon_ready(*docker, config)) {
    case DockerDaemon::Ready: break;
    case DockerDaemon::TimedOut:
      return fail("cloudflared not found on PATH and Docker daemon check timed out — start Docker Desktop and retry, "
                  "or set ZIVO_MIRROR_NO_TUNNEL=1");
    case DockerDaemon::Unavailable:
      return fail("cloudflared not found on PATH and Docker daemon is unavailable — start Docker Desktop and retry, "
                  "or set ZIVO_MIRROR_NO_TUNNEL=1");
  }
  if (auto st = remove_stale_docker_tunnels(*docker, config); !st) return fail(st.error());
  std::string image = first_set_env("ZIVO_MIRROR_CLOUDFLARED_IMAGE", "MORVET_MIRROR_CLOUDFLARED_IMAGE").value_or("");
  if (image.empty()) image = kDefaultTunnelImage;
  log_emit(LogLevel::Info, kTunnelTarget, "mirror tunnel adapter: Docker cloudflared",
           {{"docker", path_text(*docker)}, {"image", image}});
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const long long ms = std::max<long long>(0, std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());
  return DockerTunnelPlan{*docker, image, fmt::format("{}{}-{}-{}", kDockerTunnelPrefix, ::getpid(), port, ms)};
}

void remove_docker_tunnel(const fs::path& docker, const std::string& container, const TunnelConfig& config) {
  // Bounded like every docker call, so that a hung daemon cannot hold a stop or the quit.
  auto out = run_process(docker_command(docker, {"rm", "--force", container}, false), config.docker_call_limit);
  if (!out) {
    log_emit(LogLevel::Warn, kTunnelTarget, "mirror Docker tunnel cleanup failed",
             {{"error", out.error()}, {"container", container}});
  } else if (out->timed_out || !out->status.success()) {
    log_emit(LogLevel::Debug, kTunnelTarget, "mirror Docker tunnel already absent or could not be removed",
             {{"status", out->timed_out ? std::string("timed out") : fmt::format("exit status: {}", out->status.code)},
              {"container", container}});
  } else {
    log_emit(LogLevel::Info, kTunnelTarget, "mirror Docker tunnel removed", {{"container", container}});
  }
}

std::optional<fs::path> find_host_cloudflared(const TunnelConfig& config) {
  if (auto p = find_in_path("cloudflared")) return p;
  if (auto v = first_set_env("MORVET_CLOUDFLARED_PATH", "ZIVO_CLOUDFLARED_PATH"); v && !v->empty() && regular_file(*v))
    return fs::path(*v);
  for (const auto& p : config.cloudflared_locations) {
    if (regular_file(p)) return p;
  }
  return std::nullopt;
}

Result<TunnelLaunch> select_tunnel_launch(uint16_t port, const TunnelConfig& config) {
  if (auto host = find_host_cloudflared(config)) {
    log_emit(LogLevel::Info, kTunnelTarget, "mirror tunnel adapter: host cloudflared", {{"path", path_text(*host)}});
    return TunnelLaunch{*host, std::nullopt};
  }
  auto plan = prepare_docker_tunnel(port, config);
  if (!plan) return fail(plan.error());
  return TunnelLaunch{std::nullopt, std::move(*plan)};
}

std::vector<std::string> tunnel_launch_argv(const TunnelLaunch& launch, uint16_t port, bool http2,
                                            const TunnelConfig& config) {
  if (!launch.docker)
    return {launch.cloudflared->string(), "tunnel", "--url", fmt::format("http://127.0.0.1:{}", port), "--no-autoupdate"};
  const DockerTunnelPlan& d = *launch.docker;
  std::vector<std::string> argv = {d.docker.string(),
                                   "run",
                                   "--rm",
                                   "--name",
                                   d.container,
                                   "--label",
                                   std::string(kTunnelMarkerLabel) + "=1",
                                   "--label",
                                   instance_label(config),
                                   d.image,
                                   "tunnel",
                                   "--url",
                                   fmt::format("http://{}:{}", kHostGateway, port)};
  if (http2) {
    argv.emplace_back("--protocol");
    argv.emplace_back("http2");
  }
  argv.emplace_back("--no-autoupdate");
  return argv;
}

std::expected<MirrorTunnelStart, TunnelFailure> spawn_tunnel(const TunnelLaunch& launch, uint16_t port, bool http2,
                                                             const TunnelConfig& config, TunnelCancel& cancel) {
  const bool docker = launch.docker.has_value();
  const std::string adapter = docker ? "docker" : "host_binary";
  std::vector<std::string> argv = tunnel_launch_argv(launch, port, http2, config);
  Command cmd(argv.front(), std::vector<std::string>(argv.begin() + 1, argv.end()));
  cmd.stdin_mode = Stdio::Null;
  cmd.stdout_mode = Stdio::Pipe;
  cmd.stderr_mode = Stdio::Pipe;
  cmd.new_session = true;
  auto spawned = spawn(cmd);
  if (!spawned) return std::unexpected(TunnelFailure{fmt::format("failed to spawn {} cloudflared adapter: {}", adapter, spawned.error())});
  auto child = std::make_shared<Child>(std::move(*spawned));
  const uint32_t pid = static_cast<uint32_t>(child->pid());
  std::function<void()> docker_cleanup;
  if (docker) {
    docker_cleanup = [d = launch.docker->docker, c = launch.docker->container, config] { remove_docker_tunnel(d, c, config); };
  }
  auto clean_up = [&] {
    if (docker_cleanup) docker_cleanup();
    kill_tunnel_process_group(*child, pid);
    // The dropped handle is reaped by a thread of its own.
  };
  const int out_fd = child->release_stdout();
  const int err_fd = child->release_stderr();
  if (out_fd < 0 || err_fd < 0) {
    if (out_fd >= 0) ::close(out_fd);
    if (err_fd >= 0) ::close(err_fd);
    clean_up();
    return std::unexpected(TunnelFailure{out_fd < 0 ? "cloudflared stdout missing" : "cloudflared stderr missing"});
  }
  auto slot = std::make_shared<TunnelSignalSlot>();
  watch_tunnel_output(out_fd, err_fd, slot, docker && !http2);
  const uint64_t hook = cancel.on_cancel([slot] { slot->cancel(); });
  const auto limit = docker ? config.docker_ready_limit : config.host_ready_limit;
  TunnelReadySignal signal;
  const TunnelSignalSlot::Outcome outcome = slot->wait_for(limit, &signal);
  cancel.forget(hook);
  switch (outcome) {
    case TunnelSignalSlot::Outcome::Signal:
      break;
    case TunnelSignalSlot::Outcome::Cancelled:
      clean_up();
      return std::unexpected(TunnelFailure{"mirror stopped while the tunnel was starting"});
    case TunnelSignalSlot::Outcome::Closed:
      clean_up();
      return std::unexpected(TunnelFailure{"cloudflared log pump closed without ready signal"});
    case TunnelSignalSlot::Outcome::TimedOut:
      clean_up();
      return std::unexpected(TunnelFailure{fmt::format(
          "cloudflared did not become ready within {}s", std::chrono::duration_cast<std::chrono::seconds>(limit).count())});
  }
  if (!signal.ready) {
    clean_up();
    return std::unexpected(TunnelFailure{signal.message, signal.retry_http2});
  }
  if (!signal.registered) {
    clean_up();
    return std::unexpected(TunnelFailure{"cloudflared printed URL but never 'Registered tunnel connection'"});
  }
  std::string url = signal.url;
  while (!url.empty() && url.back() == '/') url.pop_back();
  log_emit(LogLevel::Info, kTunnelTarget, "mirror cloudflared tunnel registered",
           {{"public_url", url}, {"pid", std::to_string(pid)}, {"adapter", adapter}, {"protocol", http2 ? "http2" : "auto"}});
  TunnelAdapter record{adapter, child, std::move(docker_cleanup), pid, url};
  return MirrorTunnelStart{std::move(record), url};
}

Result<MirrorTunnelStart> start_tunnel(uint16_t port, const TunnelConfig& config, TunnelCancel& cancel) {
  auto launch = select_tunnel_launch(port, config);
  if (!launch) return fail(launch.error());
  if (cancel.cancelled()) return fail("mirror stopped while the tunnel was starting");
  auto first = spawn_tunnel(*launch, port, false, config, cancel);
  if (first) return std::move(*first);
  if (!first.error().retry_http2 || cancel.cancelled()) return fail(first.error().message);
  log_emit(LogLevel::Warn, kTunnelTarget, "mirror Docker tunnel retrying with HTTP/2 transport",
           {{"error", first.error().message}});
  auto second = spawn_tunnel(*launch, port, true, config, cancel);
  if (second) return std::move(*second);
  return fail(fmt::format("{}; HTTP/2 retry failed: {}", first.error().message, second.error().message));
}

}  // namespace morvet
