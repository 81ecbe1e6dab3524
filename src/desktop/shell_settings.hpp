// What the shell reads from the stores: its settings, the sessions index and the projects, each read
// afresh on every call through the stores' own readers.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "core/locale.hpp"

namespace morvet {

struct ShellSettings {
  std::string theme = "system";
  bool launch_at_login = false;
  bool close_to_tray = true;
  bool keep_tray_for_schedules = true;
  std::string locale = "system";
};

// The shell's fields of settings.json; defaults for a missing file or field.
ShellSettings load_shell_settings();

struct TraySession {
  std::string id;
  std::string title;
  std::optional<std::string> project_id;
  bool archived = false;
};
// The sessions index: pinned first, then the most recently updated.
std::vector<TraySession> load_tray_sessions();

struct TrayProject {
  std::string id;
  std::string name;
};
std::vector<TrayProject> load_tray_projects();

}  // namespace morvet
