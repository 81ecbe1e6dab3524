// Command bodies of the built-in CLI installer and of the workbench's update check.
#include "commands/cli_install.hpp"

#include "session_manager/app_context.hpp"
#include "installer/service_hosts.hpp"
#include "stores/settings.hpp"

namespace morvet {

Json cli_install_commands_result() {
  Json out = Json::object();
  out["primary"] = std::string("curl -fsSL ") + kMakerWebOrigin + "/cli/install.sh | bash";
  out["shell"] = "bash";
  out["docsUrl"] = std::string(kMakerWebOrigin) + "/docs/build/overview";
  out["mirrors"] = default_cli_mirrors();
  return out;
}

Result<Json> run_cli_install_latest(AppContext& app, const Json& args, const CliInstaller& install) {
  bool allow_unverified = false;
  if (auto it = args.find("allowUnverified"); it != args.end() && !it->is_null()) {
    allow_unverified = it->get<bool>();
  } else {
    allow_unverified = load_settings().allowUnverifiedCliInstall;
  }
  auto result = install(app, allow_unverified);
  if (!result) return fail(result.error());
  // Read afresh under the settings lock, so a change made during the download survives; a failed
  // save does not undo a finished install.
  (void)update_settings([&](AppSettings& s) -> Status {
    s.lastCliChecksumVerified = result->checksumVerified;
    return {};
  });
  return Json(*result);
}

void bind_cli_install_commands(CommandBodies& b) {
  b.bind("cli_install_commands", [](AppContext&, const Json&, const Invocation&) -> Result<Json> {
    return cli_install_commands_result();
  });
  b.bind("cli_install_latest", [](AppContext& app, const Json& args, const Invocation&) -> Result<Json> {
    return run_cli_install_latest(app, args, [](AppContext& a, bool allow) {
      CliInstallContext ctx;
      ctx.events = a.events.get();
      return install_cli_latest(ctx, allow);
    });
  });
  b.bind("app_check_update", [](AppContext&, const Json&, const Invocation&) -> Result<Json> {
    auto info = check_app_update();
    if (!info) return fail(info.error());
    return Json(*info);
  });
}

}  // namespace morvet
