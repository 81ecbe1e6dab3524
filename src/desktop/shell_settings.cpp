// The shell's view of the stores.
#include "desktop/shell_settings.hpp"

#include "stores/projects.hpp"
#include "stores/sessions_index.hpp"
#include "stores/settings.hpp"

namespace morvet {

ShellSettings load_shell_settings() {
  const AppSettings a = load_settings();
  ShellSettings s;
  s.theme = a.theme;
  s.launch_at_login = a.launchAtLogin;
  s.close_to_tray = a.closeToTray;
  s.keep_tray_for_schedules = a.keepTrayForSchedules;
  s.locale = a.locale;
  return s;
}

std::vector<TraySession> load_tray_sessions() {
  std::vector<TraySession> out;
  for (auto& m : load_sessions_index()) out.push_back({std::move(m.id), std::move(m.title), std::move(m.projectId), m.archived});
  return out;
}

std::vector<TrayProject> load_tray_projects() {
  std::vector<TrayProject> out;
  for (auto& p : load_projects()) out.push_back({std::move(p.id), std::move(p.name)});
  return out;
}

}  // namespace morvet
