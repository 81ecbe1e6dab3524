// Command bodies of the file viewer and editor: resolve, open, read, write, list and search.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <system_error>

#include "commands/args.hpp"
#include "commands/body.hpp"
#include "commands/file_viewer.hpp"
#include "core/errno_text.hpp"
#include "core/text_util.hpp"
#include "files/codebase_search.hpp"
#include "files/fs_resolve.hpp"
#include "files/preview.hpp"
#include "files/project_files.hpp"
#include "stores/path_scope.hpp"

namespace morvet {

namespace fs = std::filesystem;

namespace {

using args::opt_any;
using args::opt_str;
using args::opt_u64;

std::string display_name(const fs::path& p, std::string_view fallback) {
  if (p.has_filename() && p.filename() != "." && p.filename() != "..") return path_text(p.filename());
  return std::string(trim_unicode(fallback));
}

Result<fs::path> checked_absolute(std::string_view raw) {
  std::string trimmed(trim_unicode(raw));
  if (trimmed.empty()) return fail("empty path");
  if (trimmed.find('\0') != std::string::npos) return fail("invalid path");
  return resolve_scoped_path(trimmed);
}

struct ProjectTarget {
  fs::path root;    // canonical
  fs::path joined;  // the root joined with the relative path
  std::string rel;  // normalised
};

// Project folder and relative path to a path under it that, links resolved, stays under it.
Result<ProjectTarget> project_target(const Json& args, bool allow_empty) {
  auto root = resolve_project_root(args.at("projectPath").get<std::string>());
  if (!root) return fail(root.error());
  std::string rel = normalize_relative_path(opt_str(args, "relative").value_or(""));
  if (rel.empty() && !allow_empty) return fail("empty relative path");
  auto joined = join_project_relative(*root, rel);
  if (!joined) return fail(joined.error());
  if (auto inside = check_within_root(*root, *joined); !inside) return fail(inside.error());
  // A project that holds a home (the user's home as a project) still hands out none of its secrets.
  std::error_code ec;
  const fs::path real = fs::weakly_canonical(*joined, ec);
  if (private_scope_path(ec ? *joined : real)) return fail(kPathNotAllowed);
  return ProjectTarget{*root, *joined, rel};
}

// The preview of a file opened and judged by what was opened; `not_a_file` names it for the
// front-end when nothing readable is there.
Result<Json> preview_judged(std::expected<JudgedFile, OpenFault> opened, const fs::path& path,
                            const std::string& display, const std::string& not_a_file) {
  if (!opened) return fail(open_fault_text(opened.error(), "not a file: " + not_a_file));
  auto preview = classify_open_file(opened->fd.fd, path, display);
  if (!preview) return fail(preview.error());
  return Json(*preview);
}

}  // namespace

Result<Json> fs_resolve_path(const Json& args) {
  const std::string path = args.at("path").get<std::string>();
  fs::path found;
  auto resolved = resolve_agent_path(opt_str(args, "projectPath"), path, &found);
  if (!resolved) return fail(resolved.error());
  // What is reported and registered is what this one open found, whatever the name leads to since.
  ScopedFd fd(::open(resolved->c_str(), O_PATH | O_CLOEXEC));
  struct stat st {};
  if (fd.fd < 0 || ::fstat(fd.fd, &st) != 0) return fail("stat: " + errno_text(errno));
  const uint64_t size = S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0;
  learn_scope(fd.fd, found.empty() ? *resolved : found, ScopeLesson{ScopeEntry::Either, ScopeVouch::Named, {}});
  return Json{{"absolutePath", path_text(*resolved)},
              {"name", display_name(*resolved, path)},
              {"size", size},
              {"isDir", S_ISDIR(st.st_mode)}};
}

Result<Json> fs_open_path(const Json& args) {
  const std::string path = args.at("path").get<std::string>();
  fs::path found;
  auto resolved = resolve_agent_path(opt_str(args, "projectPath"), path, &found);
  if (!resolved) return fail(resolved.error());
  // The agent may print any path; a home's private file is still not previewed, judged by what was
  // opened (no link on the way, not a secret file's identity).
  std::error_code ec;
  const fs::path real = fs::weakly_canonical(*resolved, ec);
  if (private_scope_path(ec ? *resolved : real)) return fail(kPathNotAllowed);
  const std::string display = display_name(*resolved, path);
  auto opened = open_scoped_file(ec ? *resolved : real, current_private_files());
  // Registered only when the file opened is where the search found it: a name that led through a link
  // (one swapped in a moment ago, perhaps) is previewed, and the scope learns nothing from it.
  if (opened) {
    learn_scope(opened->fd.fd, found.empty() ? *resolved : found, ScopeLesson{ScopeEntry::File, ScopeVouch::Named, {}});
  }
  return preview_judged(std::move(opened), *resolved, display, std::string(trim_unicode(path)));
}

Result<Json> fs_read_absolute(const Json& args) {
  const std::string path = args.at("path").get<std::string>();
  auto canon = checked_absolute(path);
  if (!canon) return fail(canon.error());
  // The canonical path is opened with no link on its way, so a link swapped in after the check is
  // refused, and the opened file is judged again by its identity.
  return preview_judged(open_scoped_file(*canon, current_private_files()), *canon, display_name(*canon, path),
                        std::string(trim_unicode(path)));
}

Result<Json> fs_read_file(const Json& args) {
  auto target = project_target(args, false);
  if (!target) return fail(target.error());
  // Links inside the project are followed, by descriptor, only while they stay inside it.
  return preview_judged(open_judged_file(target->root, target->rel, InsideLinks::Inside, current_private_files()),
                        target->joined, target->rel, target->rel);
}

Result<Json> fs_write_absolute(const Json& args) {
  const std::string path = args.at("path").get<std::string>();
  auto canon = checked_absolute(path);
  if (!canon) return fail(canon.error());
  std::error_code ec;
  if (!fs::is_regular_file(*canon, ec)) return fail("not a file: " + std::string(trim_unicode(path)));
  // The path is in scope already; a save registers nothing (a name resolved again may lead elsewhere).
  // The canonical path is walked from "/" with no link on its way.
  const SaveTarget to{"/", canon->relative_path(), InsideLinks::Refuse, path_text(canon->filename()), *canon};
  auto saved = save_file_atomic(to, args.at("content").get<std::string>(), opt_u64(args, "expectedMtimeMs"));
  if (!saved) return fail(saved.error());
  return Json(*saved);
}

Result<Json> fs_write_file(const Json& args) {
  auto target = project_target(args, false);
  if (!target) return fail(target.error());
  // Links inside the project are followed, by descriptor, only while they stay inside it.
  const SaveTarget to{target->root, target->rel, InsideLinks::Inside, target->rel, target->joined};
  auto saved = save_file_atomic(to, args.at("content").get<std::string>(), opt_u64(args, "expectedMtimeMs"));
  if (!saved) return fail(saved.error());
  return Json(*saved);
}

Result<Json> fs_list_dir(const Json& args) {
  auto target = project_target(args, true);
  if (!target) return fail(target.error());
  const fs::path& dir = target->joined;
  const std::string& rel = target->rel;
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return fail("not a directory: " + rel);
  fs::directory_iterator it(dir, ec);
  if (ec) return fail("read_dir: " + ec.message());
  struct Entry {
    Json json;
    bool is_dir;
    std::string key;
  };
  std::vector<Entry> entries;
  const std::string prefix = normalize_relative_path(rel);
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string raw = it->path().filename().string();
    if (raw == ".git" || raw == ".DS_Store" || raw == "Thumbs.db") continue;
    std::error_code sec;
    auto st = it->symlink_status(sec);
    if (sec) continue;
    const bool is_dir = fs::is_directory(st);
    const std::string name = path_text(it->path().filename());
    uint64_t size = 0;
    if (!is_dir) {
      struct stat lst {};
      if (::lstat(it->path().c_str(), &lst) == 0) size = static_cast<uint64_t>(lst.st_size);
    }
    std::string ext;
    if (!is_dir) {
      if (auto e = file_extension(raw)) ext = unicode_lower(*e);
    }
    Json j{{"name", name},
           {"relativePath", prefix.empty() ? name : prefix + "/" + name},
           {"isDir", is_dir},
           {"size", size},
           {"ext", ext}};
    entries.push_back({std::move(j), is_dir, unicode_lower(name)});
  }
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.is_dir != b.is_dir) return a.is_dir;
    return a.key < b.key;
  });
  Json out = Json::array();
  for (auto& e : entries) out.push_back(std::move(e.json));
  return out;
}

Result<Json> project_codebase_search(const Json& args) {
  auto result = search_project_codebase(args.at("projectPath").get<std::string>(), args.at("query").get<std::string>(),
                                        opt_str(args, "mode"), opt_u64(args, "limit"));
  return Json(result);
}

void bind_file_viewer_commands(CommandBodies& bodies) {
  auto plain = [](Result<Json> (*fn)(const Json&)) {
    return [fn](AppContext&, const Json& args, const Invocation&) { return fn(args); };
  };
  bodies.bind("fs_resolve_path", plain(fs_resolve_path));
  bodies.bind("fs_open_path", plain(fs_open_path));
  bodies.bind("fs_read_absolute", plain(fs_read_absolute));
  bodies.bind("fs_read_file", plain(fs_read_file));
  bodies.bind("fs_write_absolute", plain(fs_write_absolute));
  bodies.bind("fs_write_file", plain(fs_write_file));
  bodies.bind("fs_list_dir", plain(fs_list_dir));
  bodies.bind("project_codebase_search", plain(project_codebase_search));
}

}  // namespace morvet
