// Installing and removing the always-on daemon's background agent.
#include "automations/daemon_agent.hpp"

#include <system_error>

#include "core/file_io.hpp"
#include "core/paths.hpp"
#include "core/text_util.hpp"

namespace morvet {

namespace {

// Installs the daemon by writing its definition, loading it and restarting it, and uninstalls it
// by unloading and then deleting that file. Both paths find the file through always_on_plist_path
// and address the agent by kAlwaysOnLabel, so the two must stay in step. Both end with a freshly
// built status.
std::filesystem::path daemon_log_dir() { return automations_dir() / "logs"; }

// The paths are escaped because they may hold characters that are markup in XML; the label is a
// plain constant and goes in as it is.
std::string daemon_plist(const std::string& exe, const std::string& out_log, const std::string& err_log) {
  return fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n"
      "<dict>\n"
      "  <key>Label</key><string>{}</string>\n"
      "  <key>ProgramArguments</key>\n"
      "  <array>\n"
      "    <string>{}</string>\n"
      "    <string>--daemon</string>\n"
      "  </array>\n"
      "  <key>RunAtLoad</key><true/>\n"
      "  <key>KeepAlive</key><true/>\n"
      "  <key>ProcessType</key><string>Background</string>\n"
      "  <key>LowPriorityBackgroundIO</key><true/>\n"
      "  <key>StandardOutPath</key><string>{}</string>\n"
      "  <key>StandardErrorPath</key><string>{}</string>\n"
      "</dict>\n"
      "</plist>\n",
      kAlwaysOnLabel, plist_escape(exe, false), plist_escape(out_log, false), plist_escape(err_log, false));
}

}  // namespace

BackgroundAgentDefinition always_on_agent_definition() {
  BackgroundAgentDefinition agent_def;
  agent_def.label = kAlwaysOnLabel;
  agent_def.description = "Morvet GUI always-on automations daemon";
  agent_def.program = {daemon_executable_path(), "--daemon"};
  agent_def.restart = AgentRestart::Always;  // the daemon paces itself; launchd's KeepAlive true
  agent_def.stdout_log = daemon_log_dir() / "daemon.out.log";
  agent_def.stderr_log = daemon_log_dir() / "daemon.err.log";
  // Built last, since it reads the program and log paths set above, which keeps the property list
  // in line with the other fields.
  agent_def.launchd_plist = daemon_plist(agent_def.program[0], path_text(agent_def.stdout_log), path_text(agent_def.stderr_log));
  return agent_def;
}

Result<AlwaysOnStatus> install_launch_agent(BackgroundAgents& agents) {
  const BackgroundAgentDefinition agent_def = always_on_agent_definition();
  const auto definition = always_on_plist_path(agents);
  std::error_code ec;
  // The log folder is made first, so the paths named in the definition have a place before the
  // agent starts.
  std::filesystem::create_directories(daemon_log_dir(), ec);
  if (ec) return fail(ec.message());
  std::filesystem::create_directories(definition.parent_path(), ec);
  if (ec) return fail(ec.message());
  auto text = agents.definition_text(agent_def);
  if (!text) return fail(text.error());
  ReplaceFileOptions options;
  options.bare_errors = true;
  if (auto st = replace_file_atomically(definition, *text, options); !st) return fail(st.error());

  const AgentLoad load = agents.load(kAlwaysOnLabel);
  if (!load.loaded()) {
    // When a fallback was run, its outcome is the one reported. A spawn error comes before the
    // stderr text, as a program that never started wrote none.
    const AgentCommandRun& last = load.fallback ? *load.fallback : load.first;
    if (last.spawn_error) return fail(*last.spawn_error);
    return fail(fmt::format("{} could not start the agent: {}", agents.manager_program(),
                            utf8_first_chars(last.stderr_text, 240)));
  }
  agents.restart(kAlwaysOnLabel);
  // Nothing here waits for a new heartbeat, so the state may still read "installed".
  return build_always_on_status(agents);
}

Result<AlwaysOnStatus> uninstall_launch_agent(BackgroundAgents& agents) {
  const auto definition = always_on_plist_path(agents);
  agents.unload(kAlwaysOnLabel);
  std::error_code ec;
  // A definition that is already gone is skipped, so uninstalling twice succeeds.
  if (std::filesystem::exists(definition, ec)) {
    std::filesystem::remove(definition, ec);
    if (ec) return fail(ec.message());
  }
  // With a last heartbeat 20 seconds old, the state reads "app_tick" here, not "stopped", until
  // that heartbeat reaches 180 seconds.
  return build_always_on_status(agents);
}

}  // namespace morvet
