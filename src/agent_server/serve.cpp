// The agent server: capability check, tracker, status, start, stop, masking and the host:port probe.
#include "agent_server/serve.hpp"

#include <fmt/format.h>

#include <thread>

#include "agent_env/child_env.hpp"
#include "agent_env/cli_probe.hpp"
#include "agent_env/cli_run.hpp"
#include "agent_env/proxy.hpp"
#include "agent_server/child_slot.hpp"
#include "agent_server/host_port.hpp"
#include "core/descendants.hpp"
#include "core/env_flag.hpp"
#include "core/ids.hpp"
#include "core/logging.hpp"
#include "core/process.hpp"
#include "core/text_util.hpp"
#include "stores/settings.hpp"

namespace morvet {

namespace {

constexpr std::string_view kServeTarget = "morvet_gui::serve";
constexpr std::string_view kNoServeMessage =
    "This Morvet CLI (npm product) does not expose Zivo-style `agent serve` / WebSocket ACP server. Use local "
    "ACP stdio sessions instead.";
constexpr std::chrono::milliseconds kBindProbeLimit{200};
constexpr std::chrono::milliseconds kStopGrace{200};
constexpr std::chrono::seconds kStopPortWait{5};
constexpr std::chrono::milliseconds kStartWait{4000};
constexpr std::chrono::milliseconds kStartPoll{150};
constexpr std::chrono::milliseconds kTcpProbeLimit{2000};

struct ServeInfo {
  std::string bind;
  std::string secret;
  std::optional<std::string> remote;
};

ChildSlot<ServeInfo>& serve_tracker() {
  static auto* slot = new ChildSlot<ServeInfo>();  // lives as long as the process and its waiter threads
  return *slot;
}

bool has(std::string_view text, std::string_view needle) { return text.find(needle) != std::string_view::npos; }

bool holds_white_space(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const size_t n = utf8_char_len(s, i);
    if (trim_unicode(s.substr(i, n)).empty()) return true;
    i += n;
  }
  return false;
}

std::string server_url(std::string_view bind) { return fmt::format("ws://{}/ws", bind); }

Result<ChildSlot<ServeInfo>::Tracked> spawn_agent_serve(const std::string& cli, const ServeInfo& info) {
  log::info(kServeTarget, "spawning morvet agent serve bind={} secret={} remote={}", info.bind,
            mask_secret(info.secret), info.remote.value_or(""));
  Command cmd(cli, {"agent", "serve", "--bind", info.bind, "--secret", info.secret});
  if (info.remote) {
    cmd.args.push_back("--remote");
    cmd.args.push_back(*info.remote);
  }
  cmd.stdin_mode = cmd.stdout_mode = cmd.stderr_mode = Stdio::Null;
  ensure_child_home_env(cmd);
  if (auto path = augment_child_path()) cmd.set_env("PATH", *path);
  apply_proxy_env(cmd);
  cmd.remove_env("ZIVO_AGENT_SECRET");
  cmd.new_session = true;
  auto child = spawn(cmd);
  if (!child) return fail("failed to spawn morvet agent serve: " + child.error());
  const int pid = child->pid();
  keep_after_exit(pid);  // it runs on when the application exits
  serve_tracker().put(std::move(*child), info);
  return ChildSlot<ServeInfo>::Tracked{info, pid};
}

}  // namespace

ServeSupport detect_serve_support(std::chrono::milliseconds wait) {
  ServeSupport s;
  const AppSettings settings = load_settings();
  const AgentCliResolution r = resolve_agent_cli(settings.manualCliPath);
  if (!r.found) {
    s.message = "Morvet CLI not found";
    return s;
  }
  const uint64_t limit_secs = static_cast<uint64_t>(kServeHelpLimit.count());
  auto run = run_agent_cli_with_timeout_using(settings.manualCliPath, {"agent", "serve", "--help"},
                                              limit_secs, wait);
  if (!run) {
    // The shared runner names the other product; this check's own time-out text names ours.
    std::string message = run.error();
    if (message == fmt::format("zivo command timed out after {}s", limit_secs))
      message = fmt::format("morvet command timed out after {}s", limit_secs);
    s.cliFound = !has(message, "not found");
    s.message = std::move(message);
    return s;
  }
  s.cliFound = true;
  if (!run->success) {
    s.message = std::string(kNoServeMessage);
    return s;
  }
  const std::string t = ascii_lower(run->stdout + "\n" + run->stderr);
  s.supportsServe = (has(t, "bind")) && (has(t, "secret")) &&
                    (has(t, "websocket") || has(t, "serve") || has(t, "listen"));
  s.supportsRemote = s.supportsServe && has(t, "--remote");
  if (!s.supportsServe) s.message = std::string(kNoServeMessage);
  return s;
}

std::string mask_secret(std::string_view secret) {
  const std::string_view t = trim_unicode(secret);
  if (t.empty()) return "";
  if (t.size() <= 4) return "••••";
  return "••••" + utf8_last_chars(t, 4);
}

std::string masked_connection_cli(std::string_view bind, std::string_view secret) {
  return fmt::format("morvet --remote {} --secret {}", server_url(bind), mask_secret(secret));
}

bool bind_port_open(std::string_view bind) { return connect_first_address(bind, kBindProbeLimit).connected; }

Result<std::string> normalize_serve_remote(std::string_view trimmed) {
  if (holds_white_space(trimmed)) return fail("invalid serve --remote URL (whitespace not allowed)");
  if (has(trimmed, std::string_view("\0", 1))) return fail("invalid serve --remote URL");
  const std::string lower = ascii_lower(trimmed);
  std::string url;
  if (starts_with(lower, "ws://") || starts_with(lower, "wss://")) {
    url = std::string(trimmed);
  } else if (starts_with(lower, "http://")) {
    url = "ws://" + std::string(trimmed.substr(7));
  } else if (starts_with(lower, "https://")) {
    url = "wss://" + std::string(trimmed.substr(8));
  } else {
    return fail(fmt::format("invalid serve --remote URL (expected ws:// or wss://): {}", trimmed));
  }
  if (const size_t q = url.find('?'); q != std::string::npos) {
    const std::string query = ascii_lower(std::string_view(url).substr(q + 1));
    for (std::string_view key : {"server-key", "secret", "token", "password", "api_key", "apikey"}) {
      if (has(query, std::string(key) + "=")) return fail("invalid serve --remote URL: do not include secrets in the URL query");
    }
  }
  const size_t start = url.find("://") + 3;
  const size_t end = url.find_first_of("#/?", start);
  if ((end == std::string::npos ? url.size() : end) == start)
    return fail(fmt::format("invalid serve --remote URL (empty host): {}", trimmed));
  return url;
}

Json build_serve_status(bool include_secrets) {
  (void)serve_tracker().live();  // drops a server that has gone
  const ServeSupport support = detect_serve_support();
  const auto tracked = serve_tracker().live();
  const std::string bind = tracked ? tracked->info.bind : std::string(kDefaultServeBind);
  const bool alive = tracked.has_value();
  const bool port_open = support.cliFound && support.supportsServe && bind_port_open(bind);

  std::string state;
  std::optional<std::string> message;
  if (!support.cliFound) {
    state = "error";
    message = "Morvet CLI not found. Install or set the CLI path under Runtime.";
  } else if (!support.supportsServe) {
    state = "unsupported";
    message = support.message.value_or(std::string(kNoServeMessage));
  } else {
    state = port_open || alive ? "running" : "stopped";
  }
  if (state == "running") {
    if (!tracked && port_open) {
      message = fmt::format(
          "Port {} is open (external serve or other process). Start/stop only manages processes started from "
          "this app.",
          bind);
    } else if (tracked && tracked->info.remote && !message) {
      message = "Health check probes local bind TCP only; optional --remote upstream is not probed.";
    }
  }

  Json j = Json::object();
  j["state"] = state;
  j["bind"] = bind;
  if (tracked) {
    const ServeInfo& info = tracked->info;
    if (info.remote) j["remote"] = *info.remote;
    j["secretMasked"] = mask_secret(info.secret);
    j["secretLast4"] = utf8_last_chars(trim_unicode(info.secret), 4);
    if (include_secrets) {
      j["connectionUrl"] = fmt::format("ws://{}/ws?server-key={}", info.bind, info.secret);
      j["connectionCli"] = fmt::format("morvet --remote {} --secret {}", server_url(info.bind), info.secret);
    }
    j["connectionCliMasked"] = masked_connection_cli(info.bind, info.secret);
  }
  const Json pid = tracked ? Json(tracked->pid) : Json(nullptr);
  j["pid"] = pid;
  j["trackedPid"] = pid;
  j["portOpen"] = port_open;
  j["cliFound"] = support.cliFound;
  j["cliSupportsServe"] = support.supportsServe;
  j["cliSupportsRemote"] = support.supportsRemote;
  j["message"] = json_or_null(message);
  return j;
}

Result<Json> serve_start(const std::optional<std::string>& bind_arg, const std::optional<std::string>& remote_arg) {
  const Json status = build_serve_status(false);
  if (status["state"] == "running" && !status["pid"].is_null()) return build_serve_status(true);
  if (!status["cliFound"].get<bool>()) return fail("Morvet CLI not found");
  if (!status["cliSupportsServe"].get<bool>()) {
    return fail(status["message"].is_string() ? status["message"].get<std::string>()
                                              : "This CLI version cannot run `morvet serve`");
  }

  std::string bind(trim_unicode(bind_arg.value_or("")));
  if (bind.empty()) bind = std::string(kDefaultServeBind);
  if (has(bind, "://") || has(bind, "/") || has(bind, " "))
    return fail(fmt::format("invalid serve bind (expected host:port): {}", bind));
  auto addrs = resolve_host_port(bind);
  if (!addrs) return fail(fmt::format("invalid serve bind `{}`: {}", bind, addrs.error()));
  if (addrs->empty()) return fail(fmt::format("invalid serve bind `{}`: no addresses", bind));
  // The server speaks plain ws://: on any other address than loopback its traffic and secret would
  // cross the network in the clear, so that takes the user's explicit opt-in.
  for (const SocketAddress& a : *addrs) {
    if (!a.is_loopback() && !env_flag_enabled(kServeAllowNonLoopbackEnv)) {
      return fail(fmt::format(
          "refusing to serve on `{}`: not a loopback address, and the server speaks plain ws:// (set {}=1 to allow)",
          bind, kServeAllowNonLoopbackEnv));
    }
  }

  std::optional<std::string> remote;
  if (const std::string r(trim_unicode(remote_arg.value_or(""))); !r.empty()) {
    auto normalised = normalize_serve_remote(r);
    if (!normalised) return fail(normalised.error());
    if (!status["cliSupportsRemote"].get<bool>())
      return fail("This Morvet CLI version does not support `agent serve --remote` (proxy mode).");
    remote = std::move(*normalised);
  }

  if (bind_port_open(bind) && !serve_tracker().live())
    return fail(fmt::format("Port {} is already in use. Stop the existing process or choose another bind.", bind));

  const AppSettings settings = load_settings();
  const AgentCliResolution cli = resolve_agent_cli(settings.manualCliPath);
  if (!cli.found || !cli.path) return fail("Morvet CLI not found");

  ServeInfo info{bind, random_url_token(), remote};
  log::info(kServeTarget, "starting agent serve bind={} secret={} remote={} url={} cli={}", bind,
            mask_secret(info.secret), remote.value_or(""),
            fmt::format("ws://{}/ws?server-key={}", bind, mask_secret(info.secret)),
            masked_connection_cli(bind, info.secret));
  auto spawned = spawn_agent_serve(*cli.path, info);
  if (!spawned) return fail(spawned.error());

  const auto deadline = std::chrono::steady_clock::now() + kStartWait;
  for (;;) {
    if (!serve_tracker().live())
      return fail("Serve process exited immediately after start. Check CLI auth / logs.");
    if (bind_port_open(bind)) return build_serve_status(true);
    if (std::chrono::steady_clock::now() >= deadline) {
      Json s = build_serve_status(true);
      if (s["state"] == "stopped") {
        s["state"] = "running";
        s["message"] = "Serve process spawned; waiting for port to become ready.";
      }
      return s;
    }
    std::this_thread::sleep_for(kStartPoll);
  }
}

Json serve_stop() {
  // The stop holds the tracker's lock through the signals; the log line is written after it.
  if (auto taken = serve_tracker().take_and_stop(kStopGrace)) {
    log::info(kServeTarget, "stopping agent serve pid={} bind={} secret={}", taken->pid, taken->info.bind,
              mask_secret(taken->info.secret));
    // The killed group's last member may still hold the port a moment after the leader is reaped (on a
    // loaded machine, most of a second); the answer is the state after the stop, so wait for the port to
    // close, up to a bound.
    const auto until = std::chrono::steady_clock::now() + kStopPortWait;
    while (bind_port_open(taken->info.bind) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(kStartPoll / 4);
    }
  }
  std::this_thread::sleep_for(kStartPoll);
  return build_serve_status(false);
}

Result<std::string> check_probe_address(std::string_view addr) {
  const std::string t(trim_unicode(addr));
  if (t.empty()) return fail("empty address");
  if (has(t, "://") || has(t, "/") || has(t, "?") || has(t, "#"))
    return fail("probe address must be host:port only (no URL scheme, path, or query)");
  const std::string lower = ascii_lower(t);
  if (has(lower, "server-key") || has(lower, "secret=")) return fail("probe address must not include a secret");
  if (has(t, " ")) return fail("invalid probe address");
  auto addrs = resolve_host_port(t);
  if (!addrs) return fail(fmt::format("invalid probe address `{}`: {}", t, addrs.error()));
  if (addrs->empty()) return fail(fmt::format("invalid probe address `{}`: no addresses", t));
  return t;
}

Json tcp_probe_target(std::string_view addr) {
  const auto start = std::chrono::steady_clock::now();
  const FirstConnect c = connect_first_address(addr, kTcpProbeLimit);
  Json j = Json::object();
  if (!c.resolved) {
    j["ok"] = false;
    j["latencyMs"] = nullptr;
    j["error"] = c.error.empty() ? fmt::format("no addresses for {}", addr) : fmt::format("could not resolve {}", addr);
    j["target"] = std::string(addr);
    return j;
  }
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  j["ok"] = c.connected;
  j["latencyMs"] = std::max<int64_t>(0, ms.count());
  if (c.connected) j["error"] = nullptr;
  else j["error"] = c.timed_out ? std::string("connection timed out") : c.error;
  j["target"] = std::string(addr);
  return j;
}

Result<Json> serve_tcp_probe(std::string_view addr) {
  auto target = check_probe_address(addr);
  if (!target) return fail(target.error());
  log::debug(kServeTarget, "tcp probe target={}", *target);
  return tcp_probe_target(*target);
}

}  // namespace morvet
