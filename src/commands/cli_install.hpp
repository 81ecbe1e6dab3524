// Command bodies of the built-in CLI installer, the CLI update and its check, the workbench's update
// check and the updater.
#pragma once
#include <functional>

#include "commands/body.hpp"
#include "installer/app_update.hpp"
#include "installer/cli_install.hpp"
#include "installer/updater.hpp"

namespace morvet {

// The manual install line, its shell, the docs page and the installer's mirror roots.
Json cli_install_commands_result();

using CliInstaller = std::function<Result<CliInstallResult>(AppContext& app, bool allow_unverified)>;
// `cli_install_latest` with the installer given: the flag from the argument or the setting, and the
// result's checksum outcome remembered in the settings after a success.
Result<Json> run_cli_install_latest(AppContext& app, const Json& args, const CliInstaller& install);

// The four stops before a relaunch, bound to the application's managed objects.
RelaunchSteps relaunch_steps(AppContext& app);

void bind_cli_install_commands(CommandBodies& bodies);

}  // namespace morvet
