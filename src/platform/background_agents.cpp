// launchd and systemd user services behind one small interface.
#include "platform/background_agents.hpp"

#include <unistd.h>

#include <cstdlib>
#include <fmt/format.h>

#include "core/paths.hpp"
#include "core/process.hpp"
#include "core/text_util.hpp"

namespace morvet {

namespace {

// Folds both kinds of failure into one record: when the program cannot be started, spawn_error is
// set and succeeded stays false; when it ran, spawn_error stays empty and the exit status decides.
AgentCommandRun run_manager(const std::string& program, std::vector<std::string> args) {
  AgentCommandRun run;
  // Takes the first argument that does not begin with two dashes, so "--user enable --now
  // x.service" gives "enable". It must run before args is moved into the command below.
  for (const auto& a : args) {
    if (a.rfind("--", 0) != 0) {
      run.verb = a;
      break;
    }
  }
  Command cmd(program, std::move(args));
  ensure_child_home_env(cmd);
  auto out = run_process(cmd);
  if (!out) {
    run.spawn_error = out.error();
    return run;
  }
  run.succeeded = out->status.success();
  run.stderr_text = std::string(trim_unicode(utf8_lossy(out->stderr_bytes)));
  return run;
}

std::string launchd_target(std::string_view label) { return fmt::format("{}/{}", launchd_gui_domain(), label); }

AgentCommandRun systemctl(std::vector<std::string> args) {
  // The option has to precede the subcommand, and run_manager passes over it when it picks the
  // verb.
  args.insert(args.begin(), "--user");
  return run_manager("systemctl", std::move(args));
}

std::string unit_name(std::string_view label) { return fmt::format("{}.service", label); }

// A unit file is line-based and expands % specifiers (and $ in command lines): a value with a line
// break could add directives of its own, so it is refused; % and $ are doubled to stay literal.
Result<std::string> unit_value(std::string_view value, std::string_view what, bool command) {
  // With `command` set, "$5 at 10%" becomes "$$5 at 10%%"; without it the dollar sign stays
  // single, as only command lines expand it.
  std::string out;
  for (char c : value) {
    if (c == '\n' || c == '\r') return fail(fmt::format("a line break in the {} cannot go into a unit file", what));
    if (c == '%') out += "%%";
    else if (c == '$' && command) out += "$$";
    else out += c;
  }
  return out;
}

// The double quotes keep an argument with spaces as one word and let an empty one survive as a
// pair of quotes. Backslashes and quotes inside are escaped, so they cannot end the word early.
Result<std::string> exec_word(std::string_view arg) {
  auto v = unit_value(arg, "program arguments", true);
  if (!v) return v;
  std::string out = "\"";
  for (char c : *v) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace

std::string launchd_gui_domain() { return fmt::format("gui/{}", static_cast<unsigned>(::getuid())); }

// Works in one pass over the input, so the ampersand of an entity just written is not escaped
// again.
std::string plist_escape(std::string_view text, bool quotes) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"':
        if (quotes) out += "&quot;";
        else out += c;
        break;
      default: out += c;
    }
  }
  return out;
}

std::filesystem::path LaunchdAgents::definition_path(std::string_view label) const {
  return user_home_dir() / "Library" / "LaunchAgents" / fmt::format("{}.plist", label);
}

// The caller's text goes through unchanged: its values must already be escaped, and the
// definition's other fields have no effect here.
Result<std::string> LaunchdAgents::definition_text(const BackgroundAgentDefinition& agent_def) const {
  return agent_def.launchd_plist;
}

AgentLoad LaunchdAgents::load(std::string_view label, bool fallback_when_unstartable) {
  const std::string plist = path_text(definition_path(label));
  AgentLoad out;
  out.first = run_manager("launchctl", {"bootstrap", launchd_gui_domain(), plist});
  if (out.first.succeeded) return out;
  // A bootstrap that ran and failed goes on to the fallback whatever the flag says; the flag
  // matters only when launchctl could not be started.
  if (out.first.spawn_error && !fallback_when_unstartable) return out;
  out.fallback = run_manager("launchctl", {"load", "-w", plist});
  return out;
}

void LaunchdAgents::restart(std::string_view label) {
  (void)run_manager("launchctl", {"kickstart", "-k", launchd_target(label)});
}

// Both commands run whatever the first one returns, matching the two ways load can bring an agent
// in. The plist file itself stays on disk.
void LaunchdAgents::unload(std::string_view label) {
  (void)run_manager("launchctl", {"bootout", launchd_target(label)});
  (void)run_manager("launchctl", {"unload", "-w", path_text(definition_path(label))});
}

std::filesystem::path SystemdUserAgents::definition_path(std::string_view label) const {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  // An unset, empty or relative XDG_CONFIG_HOME falls back to .config in the home directory.
  std::filesystem::path base = xdg != nullptr && xdg[0] == '/' ? std::filesystem::path(xdg) : user_home_dir() / ".config";
  return base / "systemd" / "user" / unit_name(label);
}

Result<std::string> SystemdUserAgents::definition_text(const BackgroundAgentDefinition& agent_def) const {
  auto description = unit_value(agent_def.description, "description", false);
  if (!description) return description;
  std::string exec;
  // One refused argument fails the whole definition, so no partial command line is returned.
  for (const auto& arg : agent_def.program) {
    auto word = exec_word(arg);
    if (!word) return word;
    if (!exec.empty()) exec += ' ';
    exec += *word;
  }
  auto out_log = unit_value(path_text(agent_def.stdout_log), "log path", false);
  if (!out_log) return out_log;
  auto err_log = unit_value(path_text(agent_def.stderr_log), "log path", false);
  if (!err_log) return err_log;
  return fmt::format(
      "[Unit]\nDescription={}\n\n"
      "[Service]\nType=simple\nExecStart={}\nRestart={}\nRestartSec={}\n"
      "StandardOutput=append:{}\nStandardError=append:{}\n\n"
      "[Install]\nWantedBy=default.target\n",
      *description, exec, agent_def.restart == AgentRestart::Always ? "always" : "on-failure",
      agent_def.restart_delay.count(), *out_log, *err_log);
}

// The flag is ignored because there is no second command: fallback stays empty and loaded() rests
// on "enable" alone.
AgentLoad SystemdUserAgents::load(std::string_view label, bool) {
  // The unit file was just written: systemd reads it again before it is enabled.
  (void)systemctl({"daemon-reload"});
  AgentLoad out;
  out.first = systemctl({"enable", "--now", unit_name(label)});
  return out;
}

void SystemdUserAgents::restart(std::string_view label) { (void)systemctl({"restart", unit_name(label)}); }

void SystemdUserAgents::unload(std::string_view label) { (void)systemctl({"disable", "--now", unit_name(label)}); }

// The platform is chosen at compile time. The object is built on the first call and shared by all
// callers, who must not delete it.
BackgroundAgents& system_background_agents() {
#ifdef __APPLE__
  static LaunchdAgents agents;
#else
  static SystemdUserAgents agents;
#endif
  return agents;
}

}  // namespace morvet
