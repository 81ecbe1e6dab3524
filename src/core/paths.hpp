// Where the workbench keeps its files: the user's home, the application home and its folders, the agent home.
#pragma once
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "core/text_util.hpp"

namespace morvet {

namespace fs = std::filesystem;

// HOME when set, valid UTF-8 and non-empty; else USERPROFILE under the same rules; else ".".
fs::path user_home_dir();

// The application's reverse-domain identifier: its identity, its data folder, its keychain service.
inline constexpr const char* kAppIdentifier = "com.morvet.gui";

// MORVET_GUI_HOME when set (taken as it is), else the per-user data folder of "com.morvet.gui",
// else ".morvet-gui" under user_home_dir(). Read afresh on every call; creates nothing.
fs::path app_home_dir();

// Creates the application home's folders in their fixed order; the first failure ends it.
Result<fs::path> ensure_app_home();

fs::path general_workspace_dir();
Result<fs::path> ensure_general_workspace();

// The agent CLI's home for its login: MORVET_HOME when set, valid UTF-8 and not empty, else ~/.morvet.
// Not the shared data mode's agent home (below), which never reads MORVET_HOME and may be ~/.zivo.
fs::path cli_home_dir();

// The one shared-mode rule: the session data mode, trimmed, equals "shared" in any ASCII case.
bool is_shared_session_mode(std::string_view session_data_mode);

// The agent CLI's home for a session data mode: in the shared mode (the rule above) ~/.morvet when it is
// a folder, else ~/.zivo when that is one, else ~/.morvet (nothing is created); anything else the private
// agent-home folder of the application home.
fs::path agent_home_dir(std::string_view session_data_mode);

// The folders ensure_app_home creates, relative to the application home, in creation order.
const std::vector<std::string>& app_home_subfolders();

// True when the two paths are equal component by component (a trailing or repeated separator and a
// "." component make no difference); touches no file.
bool path_components_eq(const fs::path& a, const fs::path& b);

// True when `p` equals `root` or lies below it, component by component (lexical).
bool path_starts_with(const fs::path& p, const fs::path& root);

// The running executable's path; the system's text when it cannot be read.
Result<fs::path> running_executable_path();

}  // namespace morvet
