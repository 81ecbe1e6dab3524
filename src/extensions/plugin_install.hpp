// Installing a plug-in from a typed source (the name it is enabled under) and validating a plug-in's
// manifest through the agent CLI, with older CLIs told apart.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "agent_env/cli_run.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace morvet {

inline constexpr uint64_t kPluginInstallSecs = 180;
inline constexpr uint64_t kPluginEnableSecs = 30;
inline constexpr uint64_t kPluginValidateSecs = 30;

// The plug-in name a trimmed, non-empty source names: a URL's fragment, the last part of a git remote,
// URL or folder, the part before a marketplace's "@"; nothing when it names none.
std::optional<std::string> derive_plugin_name(std::string_view source);

struct PluginInstallRun {
  Result<CliRunOutput> install;
  std::optional<std::string> enable_outcome;  // only after a good install with a name
};
// `plugin install SOURCE --trust`, then `plugin enable NAME` when the install worked and a name is known.
PluginInstallRun install_plugin_job(const std::string& source, const std::optional<std::string>& name,
                                    const CliCaptured& run);
// The first 400 characters of the install's output, then " · " and the first 200 of the enable outcome.
std::string plugin_install_message(const CliRunOutput& install, const std::optional<std::string>& enable_outcome);

// A value that plugin_validate hands on as a path rather than a plug-in name.
bool looks_like_plugin_path(std::string_view value);
// Whether a finished validation run shows a CLI that does not know `plugin validate`.
bool cli_lacks_plugin_validate(std::string_view stderr_text, std::string_view stdout_text);

struct PluginValidateRun {
  std::optional<std::string> target;
  Result<CliRunOutput> run;
};
// Resolves the target (a path, an installed plug-in's path from the CLI's list, or the name itself) and
// runs `plugin validate [target]`.
PluginValidateRun validate_plugin_job(const std::optional<std::string>& path_or_name, const CliCaptured& run);
// The plugin_validate answer: {messages, ok, path, reason}.
SortedJson plugin_validate_answer(const PluginValidateRun& v);

}  // namespace morvet
