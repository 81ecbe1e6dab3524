// Updating the installed agent CLI through its own `update` subcommand, with the built-in installer
// as the fallback, and the readers that turn CLI output into a version.
#pragma once
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent_env/cli_probe.hpp"
#include "installer/cli_install.hpp"
#include "core/result.hpp"

namespace morvet {

inline constexpr uint64_t kCliUpdateTimeoutSecs = 600;
inline constexpr const char* kCliUpdateMirror = "morvet-update";

// A leading CLI name ("morvet cli ", "morvet ", "zevodov ", "zivo build ", "zivo ") cut from a
// trimmed version line, matched without regard to case.
std::string normalize_cli_version_output(std::string_view text);
// The first dotted version in an update run's output (a token starting with a digit).
std::optional<std::string> version_from_update_output(std::string_view text);

struct CliUpdateRequest {
  std::optional<std::string> channel;
  std::optional<std::string> version;
  bool force = false;
  // A channel or a version was given at all: its failures are reported, never papered over.
  bool explicit_request() const { return channel.has_value() || version.has_value(); }
};

// "update", then "--stable", "--alpha" or "--version <pin>", then "--force-reinstall"; or the
// argument error.
Result<std::vector<std::string>> build_cli_update_args(const CliUpdateRequest& request);

// What the update reaches outside itself; tests replace each.
struct CliUpdateSeams {
  std::function<AgentCliResolution(const std::optional<std::string>& manual_path)> resolve;
  std::function<Result<std::string>(const std::string& program, const std::vector<std::string>& args)> run;
  // The installer road, run with the install lock already held.
  std::function<Result<CliInstallResult>(bool allow_unverified)> install;
};
// resolve_agent_cli, run_cli_with_timeout with 600 s, and install_cli_latest_locked with `ctx`.
CliUpdateSeams default_cli_update_seams(CliInstallContext ctx);

// The whole command under the install lock; on the installer road the checksum outcome is saved in
// the settings.
Result<CliInstallResult> cli_update_install(const CliUpdateRequest& request, const CliUpdateSeams& seams);

}  // namespace morvet
