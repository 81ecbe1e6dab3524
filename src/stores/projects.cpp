// The projects store: the record's file form, loading with the legacy clean-up, and the locked writers.
#include "stores/projects.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>

#include "core/ids.hpp"
#include "core/json_strict.hpp"
#include "core/paths.hpp"
#include "core/store.hpp"
#include "core/store_lock.hpp"
#include "core/text_util.hpp"
#include "stores/sessions_index.hpp"

namespace morvet {

namespace {

// Keeps the project list in a JSON store and turns records to and from their file form. Loading
// and locked updates both drop legacy records, recompute pathOk and sort, so callers work on the
// same view whichever way they come in. Where legacy records are dropped, the sessions index is
// cleaned too, so no session keeps pointing at the removed project. A successful write ends in a
// call to one process-wide hook, which lets code that depends on the project list rebuild itself.
std::atomic<ProjectsWrittenHook> g_projects_written{nullptr};

// Loads the pointer once, so the null test and the call use the same value even if another thread
// replaces the hook between them. Until a hook is set this does nothing.
void projects_written() {
  if (const ProjectsWrittenHook hook = g_projects_written.load()) hook();
}

constexpr size_t kProjectFields = 14;
// The first six fields, id to pathOk, must be present; the other eight may be missing from older
// or shorter records.
constexpr size_t kProjectRequired = 6;

bool is_legacy(const Project& p) { return p.id == kGeneralProjectId || p.system; }

// Tells by the change in size whether anything went, which the callers use to decide if the file
// needs writing.
bool remove_legacy(std::vector<Project>& records) {
  const auto before = records.size();
  std::erase_if(records, is_legacy);
  return records.size() != before;
}

// The error_code overload keeps a missing or unreachable path from throwing; it simply counts as
// no directory.
bool is_directory_following_links(const std::string& path) {
  std::error_code ec;
  return fs::is_directory(fs::path(path), ec) && !ec;
}

void refresh_path_ok(std::vector<Project>& records) {
  for (auto& p : records) p.pathOk = is_directory_following_links(p.path);
}

// Stable, so projects with equal pinned state and equal time keep their order from the file.
void sort_projects(std::vector<Project>& records) {
  std::stable_sort(records.begin(), records.end(), [](const Project& a, const Project& b) {
    if (a.pinned != b.pinned) return a.pinned;
    return a.lastOpenedAt > b.lastOpenedAt;
  });
}

// The name shown for a new project: the path's last name, else the whole text.
std::string display_name(std::string_view path) {
  std::string last;
  bool has_last = false;
  size_t i = 0;
  // Empty and "." parts are skipped, so "/work/app/" and "/work/app/." both give "app". "/" has no
  // usable part and "/work/.." ends in "..", so those two show the whole text.
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    const std::string_view part = path.substr(i, j - i);
    if (!part.empty() && part != ".") {
      last = std::string(part);
      has_last = true;
    }
    i = j + 1;
  }
  if (!has_last || last == "..") return utf8_lossy(path);
  return utf8_lossy(last);
}

}  // namespace

void serialize_project(const Project& p, Json& j) {
  j = Json::object();
  j["id"] = p.id;
  j["name"] = p.name;
  j["path"] = p.path;
  j["trusted"] = p.trusted;
  j["lastOpenedAt"] = format_rfc3339_utc(p.lastOpenedAt);
  j["pathOk"] = p.pathOk;
  j["pinned"] = p.pinned;
  j["system"] = p.system;
  if (p.modelId) j["modelId"] = *p.modelId;
  if (p.effort) j["effort"] = *p.effort;
  if (p.mode) j["mode"] = *p.mode;
  if (p.permissionPolicy) j["permissionPolicy"] = *p.permissionPolicy;
  if (p.sandboxProfile) j["sandboxProfile"] = *p.sandboxProfile;
  if (p.color) j["color"] = *p.color;
}

void to_json(Json& j, const Project& p) { serialize_project(p, j); }

void from_json(const Json& j, Project& p) {
  // The order is also the positional order of the array form and the index used by the reads
  // below; moving a key means moving all three together.
  static const char* const kKeys[kProjectFields] = {"id",      "name",   "path",   "trusted",          "lastOpenedAt",
                                                   "pathOk",  "pinned", "system", "modelId",          "effort",
                                                   "mode",    "permissionPolicy", "sandboxProfile", "color"};
  const Json* v[kProjectFields] = {};
  if (j.is_object()) {
    for (size_t i = 0; i < kProjectFields; ++i) v[i] = field(j, kKeys[i]);
  } else if (j.is_array()) {
    if (j.size() < kProjectRequired || j.size() > kProjectFields) {
      throw JsonReadError(fmt::format("invalid length {}, expected struct Project with {} to {} elements", j.size(),
                                      kProjectRequired, kProjectFields));
    }
    // A six-element array fills v[0] to v[5] and leaves the rest null, so pinned and system fall
    // back to false.
    for (size_t i = 0; i < j.size(); ++i) v[i] = &j[i];
  } else {
    throw JsonReadError(fmt::format("invalid type: {}, expected struct Project", j.type_name()));
  }
  p.id = read_string(v[0], kKeys[0]);
  p.name = read_string(v[1], kKeys[1]);
  p.path = read_string(v[2], kKeys[2]);
  p.trusted = read_bool(v[3], kKeys[3]);
  p.lastOpenedAt = read_time(v[4], kKeys[4]);
  p.pathOk = read_bool(v[5], kKeys[5]);
  p.pinned = read_bool_or(v[6], kKeys[6], false);
  p.system = read_bool_or(v[7], kKeys[7], false);
  p.modelId = read_opt_string(v[8], kKeys[8]);
  p.effort = read_opt_string(v[9], kKeys[9]);
  p.mode = read_opt_string(v[10], kKeys[10]);
  p.permissionPolicy = read_opt_string(v[11], kKeys[11]);
  p.sandboxProfile = read_opt_string(v[12], kKeys[12]);
  p.color = read_opt_string(v[13], kKeys[13]);
}

fs::path projects_path() { return app_home_dir() / "projects.json"; }

std::vector<Project> read_projects_file(const fs::path& path) { return load_store_file<Project>(path); }

void migrate_general_session_projects() {
  const fs::path index = sessions_index_path();
  auto records = load_store_file<SessionMeta>(index);
  // A first look without writing, as this runs on every load and usually finds nothing to detach.
  const bool any = std::any_of(records.begin(), records.end(),
                               [](const SessionMeta& m) { return m.projectId && *m.projectId == kGeneralProjectId; });
  if (!any) return;
  // Redo the change under the lock, on the file as it is now, keeping its order.
  (void)update_list_store<SessionMeta>(index, [](std::vector<SessionMeta>& rows) -> Result<bool> {
    bool changed = false;
    for (auto& m : rows) {
      if (m.projectId && *m.projectId == kGeneralProjectId) {
        m.projectId.reset();
        changed = true;
      }
    }
    return changed;
  });
}

void set_projects_written_hook(ProjectsWrittenHook hook) { g_projects_written.store(hook); }

std::vector<Project> load_projects() {
  (void)ensure_app_home();
  (void)ensure_general_workspace();
  const fs::path path = projects_path();
  auto records = read_projects_file(path);
  if (std::any_of(records.begin(), records.end(), is_legacy)) {
    std::vector<Project> cleaned;
    auto st = update_list_store<Project>(path, [&](std::vector<Project>& rows) -> Result<bool> {
      const bool removed = remove_legacy(rows);
      // Copied inside the callback so the caller gets the rows as they are under the lock,
      // including changes made since the first read.
      cleaned = rows;
      return removed;
    });
    if (st) {
      records = std::move(cleaned);
    } else {
      // The update failed, so only the copy in memory is cleaned; the next load finds the legacy
      // records again and retries.
      remove_legacy(records);
    }
    migrate_general_session_projects();
    if (st) projects_written();
  } else {
    migrate_general_session_projects();
  }
  refresh_path_ok(records);
  sort_projects(records);
  return records;
}

// Replaces the whole file without reading it, so changes stored since the caller's list was loaded
// are lost; update_projects is the way to edit what is there. A list that fails to serialize
// leaves the file alone.
Status save_projects(const std::vector<Project>& projects) {
  auto text = serialize_store_checked(records_to_json(projects));
  if (!text) return fail(text.error());
  if (auto st = locked_atomic_write(projects_path(), *text); !st) return st;
  projects_written();
  return {};
}

Status update_projects(const std::function<Result<bool>(std::vector<Project>&)>& edit) {
  (void)ensure_app_home();
  (void)ensure_general_workspace();
  bool wrote = false;
  bool removed = false;
  auto st = update_list_store<Project>(projects_path(), [&](std::vector<Project>& rows) -> Result<bool> {
    removed = remove_legacy(rows);
    refresh_path_ok(rows);
    sort_projects(rows);
    auto changed = edit(rows);
    if (!changed) return changed;
    // Dropped legacy records are worth a write by themselves: if edit returns false but one was
    // removed, the result is still true.
    wrote = *changed || removed;
    return wrote;
  });
  if (removed) migrate_general_session_projects();
  if (!st) return st;
  // Reached only when the update succeeded; an edit that changed nothing does not run the hook.
  if (wrote) projects_written();
  return {};
}

Result<Project> upsert_project_by_path(std::string_view path, bool trusted) {
  const std::string path_text(path);
  if (!is_directory_following_links(path_text)) return fail("path is not a directory");
  const std::string name = display_name(path);
  Project stored;
  auto st = update_projects([&](std::vector<Project>& rows) -> Result<bool> {
    // Compares the text exactly, so "/work/app" and "/work/app/" become two projects.
    auto it = std::find_if(rows.begin(), rows.end(), [&](const Project& p) { return p.path == path_text; });
    if (it != rows.end()) {
      // Trust is only ever raised here: passing false leaves an already trusted project trusted.
      if (trusted) it->trusted = true;
      it->lastOpenedAt = utc_now();
      it->pathOk = true;
      stored = *it;
    } else {
      Project p;
      p.id = make_uuid_v4();
      p.name = name;
      p.path = path_text;
      p.trusted = trusted;
      p.lastOpenedAt = utc_now();
      p.pathOk = true;
      // Appended after the sort, so the new record stands last in the file until a later load or
      // update orders it.
      rows.push_back(p);
      stored = p;
    }
    return true;
  });
  if (!st) return fail(st.error());
  return stored;
}

}  // namespace morvet
