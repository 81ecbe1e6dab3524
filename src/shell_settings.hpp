// What the shell reads from the stores: its settings, the interface language, the sessions index and
// the projects, each read afresh on every call.
#pragma once
#include <optional>
#include <string>
#include <vector>

namespace morvet {

struct ShellSettings {
  std::string theme = "system";
  bool launch_at_login = false;
  bool close_to_tray = true;
  bool keep_tray_for_schedules = true;
  std::string locale = "system";
};

// settings.json of the application home; defaults for a missing file or field.
ShellSettings load_shell_settings();

// The interface language, in the order of the label tables: simplified Chinese, traditional Chinese, English.
enum class ShellLocale { ZhCn = 0, ZhTw = 1, En = 2 };
ShellLocale resolve_shell_locale();
ShellLocale shell_locale_from(const std::string& setting);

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
