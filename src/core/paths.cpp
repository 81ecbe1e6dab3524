// The application home, its folders and the agent home.
#include "core/paths.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "core/app_data.hpp"
#include "core/errno_text.hpp"

namespace morvet {

// A value that is not valid UTF-8 counts as unset. An empty one is handed on, so callers that need
// text test for it.
static const char* env_text(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || !is_valid_utf8(v)) return nullptr;
  return v;
}

fs::path user_home_dir() {
  if (const char* h = env_text("HOME"); h != nullptr && *h != '\0') return fs::path(h);
  if (const char* h = env_text("USERPROFILE"); h != nullptr && *h != '\0') return fs::path(h);
  return fs::path(".");
}

// Worked out anew at each call, so a change to MORVET_GUI_HOME moves what later calls return.
fs::path app_home_dir() {
  if (const char* v = env_text("MORVET_GUI_HOME"); v != nullptr) return fs::path(v);
  if (auto data = platform::user_data_dir()) return *data / kAppIdentifier;
  return user_home_dir() / ".morvet-gui";
}

fs::path cli_home_dir() {
  if (const char* v = env_text("MORVET_HOME"); v != nullptr && *v != '\0') return fs::path(v);
  return user_home_dir() / ".morvet";
}

// Relative to the home. Parents need no entry of their own, as ensure_app_home makes them along
// the way.
const std::vector<std::string>& app_home_subfolders() {
  static const std::vector<std::string> folders = {
      "projects",          "sessions",          "logs",           "agent-home",
      "attachments/paste", "accounts",          "workspaces/general", "wallpapers/x",
      "wallpapers/conjure", "wallpapers/library", "conjure",        "cache/video-posters",
      "cache/image-thumbs", "cache/side-browser-downloads"};
  return folders;
}

// The home holds transcripts, settings, logs and keys: a home this call creates is the user's alone,
// whatever the umask. A home that already exists keeps the mode its owner gave it.
static Result<void> create_private_home(const fs::path& home) {
  std::error_code ec;
  if (home.empty() || fs::exists(home, ec)) return {};
  // An error here is not looked at: the mkdir below then fails and reports it. Only the home
  // itself gets mode 0700, not the parents made here.
  if (home.has_parent_path()) fs::create_directories(home.parent_path(), ec);
  if (::mkdir(home.c_str(), 0700) != 0) {
    const int err = errno;
    // Someone else made the home since the check above; its mode is left alone.
    if (err == EEXIST) return {};
    return fail(errno_text(err));
  }
  // mkdir's mode is cut by the umask: 0277 would leave 0500, a home its owner cannot write to.
  if (::chmod(home.c_str(), 0700) != 0) return fail(errno_text(errno));
  return {};
}

Result<fs::path> ensure_app_home() {
  const fs::path home = app_home_dir();
  // Must come before the subfolders: create_directories would otherwise make the home itself, with
  // the default mode.
  if (auto made = create_private_home(home); !made) return fail(made.error());
  for (const auto& sub : app_home_subfolders()) {
    const fs::path dir = sub == "workspaces/general" ? general_workspace_dir() : home / sub;
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) {
      std::error_code ec2;
      // An error counts only when no folder stands there; a link to a folder is accepted.
      if (fs::is_directory(dir, ec2)) continue;
      return fail(ec.message());
    }
  }
  return home;
}

// Makes "/a//b/." and "/a/b" equal. The root stays a component, so "/a" differs from "a", and ".."
// is kept as it is.
static std::vector<std::string> components(const fs::path& p) {
  std::vector<std::string> out;
  for (const auto& c : p) {
    const std::string s = c.string();
    if (s.empty() || s == ".") continue;
    out.push_back(s);
  }
  return out;
}

bool path_components_eq(const fs::path& a, const fs::path& b) { return components(a) == components(b); }

// Compares whole components, so "/a/bc" does not start with "/a/b". Nothing is resolved: a path
// that may hold ".." is to be normalised first, as below_folder does. An empty root matches every
// path.
bool path_starts_with(const fs::path& p, const fs::path& root) {
  const auto pc = components(p);
  const auto rc = components(root);
  if (rc.size() > pc.size()) return false;
  return std::equal(rc.begin(), rc.end(), pc.begin());
}

fs::path general_workspace_dir() { return app_home_dir() / "workspaces" / "general"; }

// The home is made first so that it gets its private mode; a failure there is not returned, and
// only this folder decides the result.
Result<fs::path> ensure_general_workspace() {
  (void)ensure_app_home();
  const fs::path dir = general_workspace_dir();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec && !fs::is_directory(dir)) return fail("create general workspace: " + ec.message());
  return dir;
}

bool is_shared_session_mode(std::string_view mode) { return ascii_lower(trim_unicode(mode)) == "shared"; }

// The CLI's own home as the user's home holds it: `.morvet`, else an older install's `.zivo`; a path that
// cannot be examined is no folder.
static fs::path shared_agent_home_dir() {
  const fs::path home = user_home_dir();
  struct stat st {};
  for (const char* name : {".morvet", ".zivo"})
    if (::stat((home / name).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return home / name;
  // Neither folder exists: the current name is given, and nothing is created.
  return home / ".morvet";
}

// Shared mode only looks. Otherwise the app's home is made first, but the path is returned even
// when that fails.
fs::path agent_home_dir(std::string_view mode) {
  if (is_shared_session_mode(mode)) return shared_agent_home_dir();
  (void)ensure_app_home();
  return app_home_dir() / "agent-home";
}

Result<fs::path> running_executable_path() {
  std::error_code ec;
  // Linux adds " (deleted)" to this target once the running file has been removed or replaced, so
  // the path may name nothing on disk.
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(ec.message());
  return exe;
}

}  // namespace morvet
