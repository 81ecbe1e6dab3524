// Bringing an agent into reach: the agent server over TCP, or the agent CLI as a child process with its
// agent home prepared and its launch mode chosen by version; the streams a connection is built over.
#include "acp/spawn.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include <filesystem>
#include <memory>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "acp/agent_ending.hpp"
#include "acp/connection_state.hpp"
#include "acp/launch.hpp"
#include "acp/services.hpp"
#include "acp/transport.hpp"
#include "agent_env/child_env.hpp"
#include "agent_env/cli_probe.hpp"
#include "agent_env/proxy.hpp"
#include "agent_runs/run_child.hpp"
#include "core/errno_text.hpp"
#include "core/logging.hpp"
#include "core/named_thread.hpp"
#include "core/paths.hpp"
#include "core/process.hpp"
#include "core/text_util.hpp"
#include "providers/agent_home_route.hpp"
#include "providers/config_tables.hpp"
#include "stores/settings.hpp"

namespace morvet {

namespace {

// A spawned agent CLI: waited for as it ends, whether the connection still holds it or not, and killed
// when the connection drops it first. Its group (the MCP servers and tools it started) ends with it, sent
// while its unreaped leader still holds the group's number.
class ProcessChild final : public AcpChild {
 public:
  explicit ProcessChild(Child c) : pid_(c.pid()), state_(std::make_shared<State>(std::move(c))) {
    auto waiter = spawn_named_thread("agent-waiter", [state = state_, pid = pid_] {
      siginfo_t info{};
      while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
      }
      std::lock_guard<std::mutex> g(state->mu);
      if (state->child.reaped()) return;
      state->child.kill(SIGKILL);
      (void)state->child.try_wait();
    });
    // Without its waiter it is waited for when the connection drops it, as a child is.
    if (!waiter) log::warn(kAcpLogTarget, "agent {}: no waiter for its end: {}", pid_, waiter.error());
  }
  ~ProcessChild() override {
    std::lock_guard<std::mutex> g(state_->mu);
    if (!state_->child.reaped()) state_->child.kill();
  }
  int pid() const override { return pid_; }
  void kill_and_wait() override {
    std::lock_guard<std::mutex> g(state_->mu);
    if (state_->child.reaped()) return;
    state_->child.kill();
    // A child in uninterruptible sleep (a dead mount) ends only when the kernel lets it: the wait has a
    // bound, and the agent's waiter reaps it later.
    auto ended = state_->child.wait_for(kAgentEndBound);
    if (!ended || !*ended)
      log::warn(kAcpLogTarget, "agent pid={} not ended {} ms after its kill; reaped when it ends", pid_,
                kAgentEndBound.count());
  }
  void send_kill() override {
    std::lock_guard<std::mutex> g(state_->mu);
    if (!state_->child.reaped()) state_->child.kill();
  }

 private:
  // Shared with the waiter, which may outlive the connection's hold.
  struct State {
    explicit State(Child c) : child(std::move(c)) {}
    std::mutex mu;  // held across a reap, so that no signal goes to a number the reap gave back
    Child child;
  };
  const int pid_;
  std::shared_ptr<State> state_;
};

std::string debug_opt(const std::optional<std::string>& v) {
  return v ? fmt::format("Some({})", Json(*v).dump()) : std::string("None");
}

std::string default_resolve_model(std::string_view requested) {
  std::string_view t = trim_unicode(requested);
  return t.empty() ? std::string("morvet-2.1") : std::string(t);
}

}  // namespace

std::expected<AgentStart, SessionError> connect_agent_server(std::string addr, std::string cwd, AcpTuning tuning) {
  const std::string trimmed(trim_unicode(addr));
  auto fd = connect_tcp_blocking(trimmed);
  if (!fd) {
    return std::unexpected(SessionError{SessionErrorCode::CLI_NOT_FOUND,
                                        fmt::format("failed to connect ACP server {}: {}", trimmed, fd.error())});
  }
  int fl = ::fcntl(*fd, F_GETFL);
  if (fl < 0 || ::fcntl(*fd, F_SETFL, fl | O_NONBLOCK) < 0) {
    std::string e = errno_text(errno);
    ::close(*fd);
    return std::unexpected(SessionError{SessionErrorCode::AGENT_CRASHED, fmt::format("socket setup: {}", e)});
  }
  int read_fd = ::fcntl(*fd, F_DUPFD_CLOEXEC, 0);
  if (read_fd < 0) {
    std::string e = errno_text(errno);
    ::close(*fd);
    return std::unexpected(SessionError{SessionErrorCode::AGENT_CRASHED, fmt::format("socket adopt: {}", e)});
  }
  int one = 1;
  (void)::setsockopt(*fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  AcpStreams streams;
  streams.write_fd = *fd;
  streams.read_fd = read_fd;
  streams.socket = true;
  AcpAttachOptions o;
  o.program = "tcp://" + trimmed;
  o.cwd = std::move(cwd);
  o.tuning = tuning;
  return AgentStart{std::move(streams), std::move(o)};
}

std::expected<AgentStart, SessionError> start_agent(std::string cli_path, std::string cwd,
                                                    std::string session_data_mode, AgentSpawnOptions options) {
  const AppSettings first = load_settings();
  if (first.acpServerAddr && !trim_unicode(*first.acpServerAddr).empty()) {
    return connect_agent_server(*first.acpServerAddr, std::move(cwd), options.tuning);
  }
  struct stat st {};
  if (::stat(cli_path.c_str(), &st) != 0) {
    return std::unexpected(SessionError{SessionErrorCode::CLI_NOT_FOUND, fmt::format("CLI not found: {}", cli_path)});
  }
  const auto probe_limit = options.tuning.second * static_cast<int64_t>(kAcpVersionProbeSecs);
  const std::optional<std::string> version = probe_cli_version(cli_path, probe_limit);
  const AgentLaunchMode mode = classify_agent_cli(cli_path, version);
  if (mode == AgentLaunchMode::LegacyAgentStdio) {
    if (auto old = legacy_cli_too_old(version)) {
      return std::unexpected(SessionError{SessionErrorCode::CLI_TOO_OLD, *old});
    }
  }
  const AcpServices services = acp_services();
  const bool shared = is_shared_session_mode(session_data_mode);

  const std::string home = options.agent_home ? *options.agent_home : agent_home_dir(session_data_mode).string();
  {
    std::error_code ec;
    std::filesystem::create_directories(home, ec);
  }
  bool soft_auth = false;
  std::string model;
  const bool custom_route = custom_provider_model().has_value();
  // The route's pins, which go in the switches' one edit of config.toml below.
  std::vector<SyncedKeys> route_pins;
  if (!options.agent_home) {
    soft_auth = custom_route;
    if (!shared && services.sync_agent_home_settings) {
      sync_agent_home_route_login();
      if (auto pins = agent_home_route_pins()) route_pins.push_back(std::move(*pins));
    } else if (!shared) {
      sync_agent_home_for_route();
    }
    const auto& resolve = services.resolve_agent_model_id ? services.resolve_agent_model_id : default_resolve_model;
    model = resolve(options.model_id.value_or(""));
  } else {
    model = default_resolve_model(options.model_id.value_or(""));
  }

  const AppSettings second = load_settings();
  const AppSettings third = load_settings();
  LaunchInputs in;
  in.mode = mode;
  in.version_text = version;
  in.agent_home = home;
  in.model_id = model;
  in.inject_official_aux_tools = third.officialAuxInject && custom_provider_model().has_value() &&
                                 services.has_official_credentials && services.has_official_credentials();
  const LaunchPlan plan = build_launch_plan(in, second, options);

  if (!shared) {
    // The permission preferences go with the other switches: one edit of a file other writers share.
    const auto policy = options.agent_home ? std::nullopt : options.permission_policy;
    if (services.sync_agent_home_settings) {
      services.sync_agent_home_settings(session_data_mode, policy, second, route_pins);
    }
    if (services.sync_conjure_block_hook) (void)services.sync_conjure_block_hook(session_data_mode);
  }

  Command cmd(cli_path, plan.args);
  cmd.cwd = std::filesystem::path(cwd);
  cmd.stdin_mode = Stdio::Pipe;
  cmd.stdout_mode = Stdio::Pipe;
  cmd.stderr_mode = Stdio::Pipe;
  for (const auto& [k, v] : plan.env) cmd.set_env(k, v);
  prepare_child_env(cmd);
  apply_proxy_env(cmd);

  const std::optional<std::string> shown_model = trim_unicode(model).empty() ? std::nullopt : std::optional(model);
  log::info(kAcpLogTarget,
            "acp: spawn transport={} home={} mode={} sandbox={} max_turns={} fork_session={} no_ask_user={} leader={} "
            "subagents={} memory={} model={} agent_profile={}",
            launch_mode_label(mode), home, session_data_mode, debug_opt(plan.sandbox),
            plan.max_turns ? fmt::format("Some({})", *plan.max_turns) : std::string("None"), options.fork_session,
            plan.no_ask_user, second.useLeader, second.subagentsEnabled, second.experimentalMemory,
            debug_opt(shown_model), debug_opt(plan.agent_profile));

  // The agent and its MCP servers end as one group (on a kill, and at the application's exit), and
  // carry the run's id, which the next start finds this run's leftovers by.
  auto run = start_run_child(std::move(cmd));
  if (!run) {
    return std::unexpected(
        SessionError{SessionErrorCode::CLI_NOT_FOUND,
                     fmt::format("failed to spawn morvet {}: {}", launch_mode_command(mode), run.error())});
  }
  Child* child = &run->child();
  AcpStreams streams;
  // The agent's end is its wait status: a process it started that keeps its output open does not hide it.
  streams.end_fd = run->end_fd();
  streams.write_fd = child->release_stdin();
  streams.read_fd = child->release_stdout();
  streams.stderr_fd = child->release_stderr();
  auto missing = [&](const char* what) {
    for (int fd : {streams.write_fd, streams.read_fd, streams.stderr_fd, streams.end_fd}) {
      if (fd >= 0) ::close(fd);
    }
    (void)child->kill_and_reap();
    return std::unexpected(SessionError{SessionErrorCode::AGENT_CRASHED, what});
  };
  if (streams.write_fd < 0) return missing("no stdin on child");
  if (streams.read_fd < 0) return missing("no stdout on child");
  if (streams.stderr_fd < 0) return missing("no stderr on child");
  streams.child = std::make_unique<ProcessChild>(std::move(*child));

  AcpAttachOptions o;
  o.program = cli_path;
  o.cwd = std::move(cwd);
  o.sandbox_profile = plan.sandbox;
  o.no_mcp_servers = options.no_mcp_servers;
  o.soft_auth = soft_auth;
  o.tuning = options.tuning;
  return AgentStart{std::move(streams), std::move(o)};
}

}  // namespace morvet
