// Command bodies of the built-in CLI installer and of the workbench's update check.
#pragma once
#include <functional>

#include "commands/body.hpp"
#include "installer/app_update.hpp"
#include "installer/cli_install.hpp"

namespace morvet {

// The manual install line, its shell, the docs page and the installer's mirror roots.
Json cli_install_commands_result();

using CliInstaller = std::function<Result<CliInstallResult>(AppContext& app, bool allow_unverified)>;
// `cli_install_latest` with the installer given: the flag from the argument or the setting, and the
// result's checksum outcome remembered in the settings after a success.
Result<Json> run_cli_install_latest(AppContext& app, const Json& args, const CliInstaller& install);

void bind_cli_install_commands(CommandBodies& bodies);

}  // namespace morvet
