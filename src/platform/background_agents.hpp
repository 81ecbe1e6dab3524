// Per-user background agents started by the system's service manager: launchd LaunchAgents on macOS,
// systemd user services elsewhere. The callers own what the agent runs; this layer owns the files the
// service manager reads and the program (launchctl, systemctl) that loads, restarts and unloads them.
#pragma once
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace morvet {

enum class AgentRestart {
  Always,     // restarted whenever it ends
  OnFailure,  // restarted only after a non-zero exit or a crash
};

struct BackgroundAgentDefinition {
  std::string label;                  // the launchd label; the systemd unit is "<label>.service"
  std::string description;            // shown by systemctl
  std::vector<std::string> program;   // the program, then its arguments
  AgentRestart restart = AgentRestart::Always;
  std::chrono::seconds restart_delay{10};  // at most one restart this often
  std::filesystem::path stdout_log;   // appended to
  std::filesystem::path stderr_log;
  std::string launchd_plist;          // the property list launchd reads, composed by the caller
};

// One run of the service manager's program.
struct AgentCommandRun {
  std::string verb;                        // the subcommand: "bootstrap", "load", "enable"
  std::optional<std::string> spawn_error;  // the program could not be started: the system's text
  bool succeeded = false;                  // it started and exited with status 0
  std::string stderr_text;                 // its standard error, invalid UTF-8 replaced, trimmed
};

// Loading an agent: the first attempt, and the fallback when the first did not succeed (launchd's
// legacy "load -w" after "bootstrap"; systemd has none).
struct AgentLoad {
  AgentCommandRun first;
  std::optional<AgentCommandRun> fallback;
  bool loaded() const { return first.succeeded || (fallback && fallback->succeeded); }
};

class BackgroundAgents {
 public:
  virtual ~BackgroundAgents() = default;
  // "macos" or "linux".
  virtual std::string_view platform() const = 0;
  // The program that drives the service manager, for error texts.
  virtual std::string_view manager_program() const = 0;
  // Where the definition of the agent `label` is installed.
  virtual std::filesystem::path definition_path(std::string_view label) const = 0;
  // The definition file's whole text; refused when a value cannot be written into it safely.
  virtual Result<std::string> definition_text(const BackgroundAgentDefinition& agent_def) const = 0;
  // Loads the installed definition and starts the agent. With `fallback_when_unstartable` false the
  // fallback is not tried when the first program could not be started at all.
  virtual AgentLoad load(std::string_view label, bool fallback_when_unstartable = true) = 0;
  // Restarts the loaded agent (killing a running one); the outcome is not reported.
  virtual void restart(std::string_view label) = 0;
  // Stops and unloads the agent; every failure is ignored.
  virtual void unload(std::string_view label) = 0;
};

// launchd through launchctl on PATH, in the GUI domain of the real user id.
class LaunchdAgents final : public BackgroundAgents {
 public:
  std::string_view platform() const override { return "macos"; }
  std::string_view manager_program() const override { return "launchctl"; }
  std::filesystem::path definition_path(std::string_view label) const override;
  Result<std::string> definition_text(const BackgroundAgentDefinition& agent_def) const override;
  AgentLoad load(std::string_view label, bool fallback_when_unstartable) override;
  void restart(std::string_view label) override;
  void unload(std::string_view label) override;
};

// systemd user services through "systemctl --user" on PATH.
class SystemdUserAgents final : public BackgroundAgents {
 public:
  std::string_view platform() const override { return "linux"; }
  std::string_view manager_program() const override { return "systemctl"; }
  std::filesystem::path definition_path(std::string_view label) const override;
  Result<std::string> definition_text(const BackgroundAgentDefinition& agent_def) const override;
  AgentLoad load(std::string_view label, bool fallback_when_unstartable) override;
  void restart(std::string_view label) override;
  void unload(std::string_view label) override;
};

// The service manager of the computer this runs on.
BackgroundAgents& system_background_agents();

// "gui/<uid>" of the real user id.
std::string launchd_gui_domain();

// XML text escaping for property-list strings: & first, then < and >, and " when `quotes` is set.
std::string plist_escape(std::string_view text, bool quotes);

}  // namespace morvet
