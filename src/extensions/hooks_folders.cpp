// The hook folders' listing and the scope rules of the hook panel's folder commands.
#include "extensions/hooks_folders.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>

#include "core/paths.hpp"
#include "core/text_util.hpp"
#include "permissions/hook_scripts.hpp"
#include "core/file_io.hpp"

namespace morvet {

namespace {

namespace fs = std::filesystem;

// Reads hook folders into sorted rows and resolves a scope word to the folder that the panel's
// commands act on. The listing scans the user's folder and, when there is one, the project's, then
// merges the rows under the same ordering that sorts a single folder. It treats an unreadable
// folder as having no rows, whereas the command functions answer with an error text. The scope
// resolver only works out a path; one of its callers then creates that folder and the other
// requires it to exist.
uint64_t hook_mtime_ms(const struct stat& st) {
  // A time before 1970 is negative and would wrap to a huge number in the unsigned result.
  if (st.st_mtim.tv_sec < 0) return 0;
  // Whole milliseconds, rounded down: 2 s and 345678901 ns give 2000 + 345 = 2345.
  return static_cast<uint64_t>(st.st_mtim.tv_sec) * 1000u + static_cast<uint64_t>(st.st_mtim.tv_nsec) / 1000000u;
}

// A scope that is neither user nor project ranks 2 and sorts last.
int hook_scope_rank(std::string_view scope) { return scope == "user" ? 0 : scope == "project" ? 1 : 2; }

}  // namespace

void to_json(Json& j, const HookEntry& e) {
  j = Json::object();
  j["name"] = e.name;
  j["path"] = e.path;
  j["scope"] = e.scope;
  j["kind"] = e.kind;
  j["ext"] = e.ext;
  j["size"] = e.size;
  j["mtimeMs"] = e.mtimeMs;
}

void to_json(Json& j, const HooksListing& l) {
  j = Json::object();
  j["hooks"] = l.hooks;
  j["userDir"] = l.userDir;
  j["userDirExists"] = l.userDirExists;
  // Empty optionals leave their key out instead of writing null, so a listing without a project
  // has neither project key.
  if (l.projectDir) j["projectDir"] = *l.projectDir;
  if (l.projectDirExists) j["projectDirExists"] = *l.projectDirExists;
  if (l.docsPath) j["docsPath"] = *l.docsPath;
}

std::string hook_file_ext(std::string_view name) {
  const size_t dot = name.rfind('.');
  // Examples: ".env" and "run." give "", while "a.tar.GZ" gives "gz".
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return "";
  const std::string_view ext = name.substr(dot + 1);
  if (!is_valid_utf8(ext)) return "";
  return ascii_lower(ext);
}

bool hook_entry_precedes(const HookEntry& a, const HookEntry& b) {
  const int ra = hook_scope_rank(a.scope), rb = hook_scope_rank(b.scope);
  if (ra != rb) return ra < rb;
  const std::string la = ascii_lower(a.name), lb = ascii_lower(b.name);
  if (la != lb) return la < lb;
  // The path settles names that differ only in case, such as "Build" and "build" in one folder, so
  // their order does not depend on how the directory was read.
  return a.path < b.path;
}

std::vector<HookEntry> scan_hooks_folder(const fs::path& folder, const std::string& scope) {
  std::vector<HookEntry> rows;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return rows;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = utf8_lossy(it->path().filename().string());
    if (name.empty() || name.front() == '.') continue;
    // Built from the raw file name, not from the display name, in which invalid bytes may have
    // been replaced and which might then lead to no file.
    const fs::path path = folder / it->path().filename();
    struct stat st {};
    // A link is described by itself, not by its target: a link to a folder is listed as "file"
    // with the link's own size and time.
    if (::lstat(path.c_str(), &st) != 0 && ::stat(path.c_str(), &st) != 0) continue;
    HookEntry e;
    e.name = name;
    e.path = path_text(path);
    e.scope = scope;
    const bool dir = S_ISDIR(st.st_mode);
    e.kind = dir ? "dir" : "file";
    // Takes the raw name, because the extension check refuses invalid UTF-8 and could not see it
    // in the display name.
    e.ext = dir ? "" : hook_file_ext(it->path().filename().string());
    e.size = dir ? 0 : static_cast<uint64_t>(st.st_size);
    e.mtimeMs = hook_mtime_ms(st);
    rows.push_back(std::move(e));
  }
  std::stable_sort(rows.begin(), rows.end(), hook_entry_precedes);
  return rows;
}

HooksListing list_hooks(const std::optional<std::string>& project_path) {
  HooksListing out;
  const fs::path user = user_hooks_dir();
  out.userDir = path_text(user);
  out.userDirExists = is_directory_path(user);
  if (out.userDirExists) out.hooks = scan_hooks_folder(user, "user");
  if (project_path) {
    if (auto dir = project_hooks_dir(*project_path)) {
      out.projectDir = path_text(*dir);
      out.projectDirExists = is_directory_path(*dir);
      if (*out.projectDirExists) {
        auto rows = scan_hooks_folder(*dir, "project");
        out.hooks.insert(out.hooks.end(), rows.begin(), rows.end());
      }
      std::stable_sort(out.hooks.begin(), out.hooks.end(), hook_entry_precedes);
    }
  }
  const fs::path guide = user_home_dir() / ".zivo" / "docs" / "user-guide" / "10-hooks.md";
  std::error_code ec;
  if (fs::is_regular_file(guide, ec)) out.docsPath = path_text(guide);
  return out;
}

Result<fs::path> hooks_scope_folder(std::string_view scope, const std::optional<std::string>& project_path) {
  const std::string_view t = trim_unicode(scope);
  if (t.empty() || t == "user") return user_hooks_dir();
  if (t == "project") {
    // A missing project path is handled like an empty one, so both end in the same error text.
    auto dir = project_hooks_dir(project_path.value_or(""));
    if (!dir) return fail("project path required for project hooks");
    return *dir;
  }
  return fail(fmt::format("unknown hooks scope: {}", t));
}

Result<fs::path> ensure_hooks_folder(std::string_view scope, const std::optional<std::string>& project_path) {
  auto dir = hooks_scope_folder(scope, project_path);
  if (!dir) return dir;
  std::error_code ec;
  fs::create_directories(*dir, ec);
  // An error is passed over when the folder is there anyway, for instance because another process
  // made it in the meantime.
  if (ec && !is_directory_path(*dir)) return fail(fmt::format("create hooks dir: {}", ec.message()));
  return dir;
}

Result<fs::path> existing_hooks_folder(std::string_view scope, const std::optional<std::string>& project_path) {
  auto dir = hooks_scope_folder(scope, project_path);
  if (!dir) return dir;
  struct stat st {};
  // Following links means that a link whose target is gone counts as not found.
  if (::stat(dir->c_str(), &st) != 0) {
    return fail(fmt::format("hooks folder not found: {} (use Create folder first)", path_text(*dir)));
  }
  return dir;
}

}  // namespace morvet
