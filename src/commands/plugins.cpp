// The plug-in commands: the installed list, the agent CLI's plugin subcommands (install and validation
// among them), with a restart of the live agent after a change.
#include <fmt/format.h>

#include "agent_env/cli_run.hpp"
#include "commands/app_context.hpp"
#include "commands/args.hpp"
#include "commands/body.hpp"
#include "core/text_util.hpp"
#include "extensions/plugin_install.hpp"
#include "extensions/plugins.hpp"
#include "session_manager/manager.hpp"

namespace morvet {

namespace {

// Drives the agent CLI's plugin subcommands and restarts live agents after a change. Names and
// sources are trimmed, then refused if they start with "-", before they join an argument list.
// Most runs go through run_plugin_cli, which folds a failed start and a failed exit into one
// error, and changes then pass to change_answer, which restarts and replies. Installation has its
// own path, because it combines an install with an enable step. Updates get the longer of the two
// time limits, in seconds.
constexpr uint64_t kPluginChangeSecs = 180;
constexpr uint64_t kPluginQuickSecs = 30;

// A name reaches the CLI as an argument, never as one of its options.
Result<std::string> plugin_name_arg(const Json& a) {
  // Trimmed before the checks, so " -x" is caught as "-x". The empty check has to come before
  // front(), which is undefined on an empty string.
  const std::string name(trim_unicode(a.at("name").get_ref<const std::string&>()));
  if (name.empty()) return fail("plugin name required");
  if (name.front() == '-') return fail("plugin name must not start with \"-\"");
  return name;
}

// Gives a value only for a run that succeeded. A run that could not be carried out keeps its own
// error; one that ended in failure is worded by plugin_failure_text, with the fallback at hand.
Result<CliRunOutput> run_plugin_cli(const std::vector<std::string>& args, uint64_t secs, std::string_view fallback) {
  auto run = run_agent_cli_with_timeout(args, secs);
  if (!run) return fail(run.error());
  if (!run->success) return fail(plugin_failure_text(*run, fallback));
  return run;
}

// Last step of update, uninstall, disable and enable. A failed run returns before the restart, so
// live agents are disturbed only after a real change. The limit caps the CLI's output in
// characters, not bytes.
Result<Json> change_answer(AppContext& app, const Result<CliRunOutput>& run, const std::string& name, size_t limit) {
  if (!run) return fail(run.error());
  if (app.sessions) app.sessions->soft_respawn_after_settings(app.events);
  return Json(SortedJson{{"message", utf8_first_chars(run->stdout, limit)}, {"name", name}, {"ok", true}});
}

// plugin_disable, plugin_enable and plugin_uninstall differ only in their words.
void bind_simple_change(CommandBodies& b, const char* command, const char* verb, const char* fallback, bool confirm) {
  // Captured by value because the handler outlives this call. For the three texts that copies only
  // the pointers, so they must be literals or live equally long.
  b.bind(command, [=](AppContext& app, const Json& a, const Invocation&) -> Result<Json> {
    auto name = plugin_name_arg(a);
    if (!name) return fail(name.error());
    std::vector<std::string> args{"plugin", verb, *name};
    if (confirm) args.push_back("--confirm");
    // The wording is a variable, so fmt needs runtime(); it is parsed at the call and may hold one
    // placeholder, for the name: "failed to enable plugin {}" with foo gives "failed to enable
    // plugin foo".
    return change_answer(app, run_plugin_cli(args, kPluginQuickSecs, fmt::format(fmt::runtime(fallback), *name)), *name, 200);
  });
}

}  // namespace

void bind_plugins_commands(CommandBodies& b) {
  b.bind("plugins_list", [](AppContext&, const Json&, const Invocation&) -> Result<Json> {
    auto listed = list_installed_plugins();
    SortedJson out = SortedJson::object();
    out["plugins"] = SortedJson::array();
    if (!listed) {
      // A failed listing is still a successful reply, with an empty "plugins" array beside the
      // error.
      out["error"] = listed.error();
    } else {
      for (const auto& e : *listed) out["plugins"].push_back(plugin_entry_json(e));
    }
    return Json(out);
  });
  b.bind("plugin_update", [](AppContext& app, const Json& a, const Invocation&) -> Result<Json> {
    // Optional here, unlike in the other commands: a missing or blank name runs "plugin update"
    // without a name, and the reply then carries "name" as "".
    const std::string name(trim_unicode(args::opt_str(a, "name").value_or("")));
    if (!name.empty() && name.front() == '-') return fail("plugin name must not start with \"-\"");
    std::vector<std::string> argv{"plugin", "update"};
    if (!name.empty()) argv.push_back(name);
    const std::string fallback = fmt::format("failed to update plugin(s): {}", name.empty() ? "all" : name);
    return change_answer(app, run_plugin_cli(argv, kPluginChangeSecs, fallback), name, 400);
  });
  b.bind("plugin_details", [](AppContext&, const Json& a, const Invocation&) -> Result<Json> {
    auto name = plugin_name_arg(a);
    if (!name) return fail(name.error());
    // Reading details changes nothing, so this skips change_answer and its restart and returns the
    // output uncut.
    auto run = run_plugin_cli({"plugin", "details", *name}, kPluginQuickSecs, "failed to load details for " + *name);
    if (!run) return fail(run.error());
    return Json(SortedJson{{"details", run->stdout}, {"name", *name}});
  });
  b.bind("plugin_install", [](AppContext& app, const Json& a, const Invocation& inv) -> Result<Json> {
    const std::string source(trim_unicode(a.at("source").get_ref<const std::string&>()));
    if (source.empty()) return fail("plugin source required");
    if (source.front() == '-') return fail("plugin source must not start with \"-\"");
    // The install trusts what it fetches: only someone at the desktop may ask for that.
    if (invoked_from_afar(inv)) return fail("installing a plugin is only allowed from the desktop app");
    // No value when no name can be derived from the source; the install still goes ahead.
    std::optional<std::string> name = derive_plugin_name(source);
    if (name && name->front() == '-') name.reset();  // never handed to `plugin enable` as an option
    const PluginInstallRun job = install_plugin_job(source, name, default_cli_captured());
    if (!job.install) return fail(job.install.error());
    // Only the install decides success. The enable outcome goes into the message below, so it
    // never turns the reply into an error.
    if (!job.install->success) return fail(plugin_failure_text(*job.install, "failed to install plugin from " + source));
    if (app.sessions) app.sessions->soft_respawn_after_settings(app.events);
    return Json(SortedJson{{"message", plugin_install_message(*job.install, job.enable_outcome)},
                           {"name", name.value_or(source)},
                           {"ok", true}});
  });
  b.bind("plugin_validate", [](AppContext&, const Json& a, const Invocation&) -> Result<Json> {
    // There is no error branch: what the validation found, good or bad, is in the answer itself.
    return Json(plugin_validate_answer(validate_plugin_job(args::opt_str(a, "pathOrName"), default_cli_captured())));
  });
  // Uninstalling is the one of the three that passes --confirm to the CLI.
  bind_simple_change(b, "plugin_uninstall", "uninstall", "failed to uninstall plugin {}", true);
  bind_simple_change(b, "plugin_disable", "disable", "failed to disable plugin {}", false);
  bind_simple_change(b, "plugin_enable", "enable", "failed to enable plugin {}", false);
}

}  // namespace morvet
