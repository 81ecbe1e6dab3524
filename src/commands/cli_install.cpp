// Command bodies of the built-in CLI installer, the CLI update and its check, the workbench's update
// check and the updater.
#include "commands/cli_install.hpp"

#include <fmt/format.h>

#include <mutex>

#include "app_config/service_hosts.hpp"
#include "commands/app_context.hpp"
#include "commands/args.hpp"
#include "installer/cli_update.hpp"
#include "installer/cli_update_check.hpp"
#include "mirror/host.hpp"
#include "remote_im/bridge.hpp"
#include "remote_im/state.hpp"
#include "session_manager/manager.hpp"
#include "stores/settings.hpp"
#include "voice/session_control.hpp"

namespace morvet {

// Answers the front-end's questions about installing and updating the CLI and the application. The
// bodies bound at the end are mostly thin adapters: they read arguments, call an installer
// function, then pass on its error text or turn its value into JSON. The install itself goes
// through run_cli_install_latest, which takes the installer as a parameter, so choosing the flag
// and saving the outcome stay apart from the download. Preparing for a relaunch first checks that
// the managed objects exist and only then builds the stop steps that dereference them.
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
  // An explicit argument wins over the stored setting, even when it is false: with the setting
  // true, {"allowUnverified": false} gives false, while {} or a null value gives true.
  if (auto it = args.find("allowUnverified"); it != args.end() && !it->is_null()) {
    allow_unverified = it->get<bool>();
  } else {
    allow_unverified = load_settings().allowUnverifiedCliInstall;
  }
  auto result = install(app, allow_unverified);
  // A failed install leaves here, before the settings are touched, so the remembered checksum
  // outcome still belongs to the last install that succeeded.
  if (!result) return fail(result.error());
  // Read afresh under the settings lock, so a change made during the download survives; a failed
  // save does not undo a finished install.
  (void)update_settings([&](AppSettings& s) -> Status {
    s.lastCliChecksumVerified = result->checksumVerified;
    return {};
  });
  return Json(*result);
}

// Building the steps stops nothing; each closure acts only when it is called. They hold app by
// reference, so app must outlive them, and they dereference voice, remote_im, sessions and mirror
// without a check, so the caller must make sure that these are set.
RelaunchSteps relaunch_steps(AppContext& app) {
  RelaunchSteps steps;
  steps.stop_voice = [&app] { (void)stop_voice(*app.voice, app.events, app.sessions.get()); };
  steps.stop_im_bridge = [&app]() -> Status {
    // Disabled as well: the watchdog must not bring the bridge back before the relaunch.
    app.remote_im->with_bridge([&](BridgeState& locked) { stop_im_bridge(*app.remote_im, locked, true); });
    return {};
  };
  steps.recycle_agents = [&app] { app.sessions->recycle_all_agents(app.events, "app_update"); };
  steps.stop_mirror = [&app] { stop_mirror_host(*app.mirror); };
  return steps;
}

void bind_cli_install_commands(CommandBodies& b) {
  b.bind("cli_install_commands", [](AppContext&, const Json&, const Invocation&) -> Result<Json> {
    return cli_install_commands_result();
  });
  b.bind("cli_install_latest", [](AppContext& app, const Json& args, const Invocation&) -> Result<Json> {
    return run_cli_install_latest(app, args, [](AppContext& a, bool allow) {
      CliInstallContext ctx;
      // A borrowed pointer: the context does not own the event object, which has to stay alive for
      // the whole install.
      ctx.events = a.events.get();
      return install_cli_latest(ctx, allow);
    });
  });
  b.bind("cli_update_install", [](AppContext& app, const Json& args, const Invocation&) -> Result<Json> {
    CliUpdateRequest request;
    request.channel = args::opt_str(args, "channel");
    request.version = args::opt_str(args, "version");
    // A missing force counts as false, while channel and version are handed on as optional values,
    // so the update code can tell when they were not given.
    request.force = args::opt_bool(args, "force").value_or(false);
    CliInstallContext ctx;
    ctx.events = app.events.get();
    auto result = cli_update_install(request, default_cli_update_seams(std::move(ctx)));
    if (!result) return fail(result.error());
    return Json(*result);
  });
  b.bind("cli_update_check", [](AppContext&, const Json&, const Invocation&) -> Result<Json> {
    auto view = check_cli_update();
    if (!view) return fail(view.error());
    return Json(*view);
  });
  b.bind("is_auto_update_supported", [](AppContext&, const Json&, const Invocation&) -> Result<Json> {
    return Json(true);
  });
  b.bind("is_updater_plugin_enabled", [](AppContext&, const Json&, const Invocation&) -> Result<Json> {
    return Json(false);
  });
  b.bind("updater_status", [](AppContext&, const Json&, const Invocation&) -> Result<Json> {
    return Json(updater_status());
  });
  b.bind("prepare_for_app_update", [](AppContext& app, const Json&, const Invocation&) -> Result<Json> {
    // Every managed object must be there before the one-time flag is taken.
    const std::pair<const char*, bool> states[] = {{"mgr", app.sessions != nullptr},
                                                   {"mirror", app.mirror != nullptr},
                                                   {"voice", app.voice != nullptr},
                                                   {"remoteIm", app.remote_im != nullptr}};
    // The first missing object in table order names the error: with both mirror and voice null,
    // the text mentions `mirror`. The keys are part of that text, so renaming one changes what
    // callers see.
    for (const auto& [key, present] : states) {
      if (!present) return fail(fmt::format("state not managed for field `{}` on command `prepare_for_app_update`", key));
    }
    (void)prepare_for_app_update(relaunch_steps(app));
    // The return value of the preparation is dropped, so callers get null whatever it was; the
    // error above is the only one this body itself returns.
    return Json(nullptr);
  });
  b.bind("app_check_update", [](AppContext&, const Json&, const Invocation&) -> Result<Json> {
    auto info = check_app_update();
    if (!info) return fail(info.error());
    return Json(*info);
  });
}

}  // namespace morvet
