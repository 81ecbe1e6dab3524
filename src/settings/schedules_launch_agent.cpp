// The per-user LaunchAgent that starts the workbench again at login and after a crash while schedules run.
#include "settings/schedules_launch_agent.hpp"

#include <unistd.h>

#include <chrono>
#include <fmt/format.h>

#include "core/paths.hpp"
#include "core/process.hpp"
#include "core/store_lock.hpp"
#include "core/text_util.hpp"

namespace morvet {

namespace {

constexpr std::chrono::seconds kLaunchctlLimit{15};

std::string xml_escape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string plist_text(const std::filesystem::path& exe) {
  return fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n<dict>\n"
      "  <key>Label</key>\n  <string>{}</string>\n"
      "  <key>ProgramArguments</key>\n  <array>\n    <string>{}</string>\n  </array>\n"
      "  <key>RunAtLoad</key>\n  <true/>\n"
      "  <key>KeepAlive</key>\n  <dict>\n    <key>SuccessfulExit</key>\n    <false/>\n  </dict>\n"
      "</dict>\n</plist>\n",
      kSchedulesLaunchAgentLabel, xml_escape(exe.string()));
}

// Runs launchctl; the error names the exit and what it printed.
Status launchctl(std::vector<std::string> args) {
  Command cmd("launchctl", std::move(args));
  auto out = run_process(cmd, std::chrono::duration_cast<std::chrono::milliseconds>(kLaunchctlLimit));
  if (!out) return fail(out.error());
  if (out->timed_out) return fail("timed out");
  if (!out->status.success()) {
    std::string text(trim_unicode(out->stderr_bytes));
    if (text.empty()) text = fmt::format("exit {}", out->status.code);
    return fail(text);
  }
  return {};
}

std::string gui_domain() { return fmt::format("gui/{}", static_cast<unsigned>(getuid())); }

}  // namespace

std::filesystem::path schedules_launch_agent_plist_path() {
  return user_home_dir() / "Library" / "LaunchAgents" / (std::string(kSchedulesLaunchAgentLabel) + ".plist");
}

Status install_schedules_launch_agent() {
  const auto plist = schedules_launch_agent_plist_path();
  std::error_code ec;
  std::filesystem::create_directories(plist.parent_path(), ec);
  if (ec) return fail(fmt::format("LaunchAgents dir: {}", ec.message()));
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(fmt::format("install plist: {}", ec.message()));
  if (auto st = locked_atomic_write(plist, plist_text(exe)); !st) return fail(fmt::format("install plist: {}", st.error()));
  auto boot = launchctl({"bootstrap", gui_domain(), plist.string()});
  if (boot) return {};
  auto load = launchctl({"load", "-w", plist.string()});
  if (load) return {};
  return fail(fmt::format("launchctl bootstrap/load failed: {} / {}", boot.error(), load.error()));
}

Status uninstall_schedules_launch_agent() {
  const auto plist = schedules_launch_agent_plist_path();
  std::error_code ec;
  if (std::filesystem::exists(plist, ec)) {
    auto out = launchctl({"bootout", fmt::format("{}/{}", gui_domain(), kSchedulesLaunchAgentLabel)});
    if (!out) {
      auto unload = launchctl({"unload", "-w", plist.string()});
      if (!unload) return fail(fmt::format("launchctl bootout/unload failed: {} / {}", out.error(), unload.error()));
    }
  }
  std::filesystem::remove(plist, ec);
  if (ec) return fail(fmt::format("remove plist: {}", ec.message()));
  return {};
}

}  // namespace morvet
