// The projects store (projects.json): the folders the user works in, their loader with the legacy clean-up, and writers.
#pragma once
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "core/time_format.hpp"

namespace morvet {

namespace fs = std::filesystem;

struct Project {
  std::string id;
  std::string name;
  std::string path;
  bool trusted = false;
  UtcTime lastOpenedAt{};
  bool pathOk = false;
  bool pinned = false;
  bool system = false;
  std::optional<std::string> modelId;
  std::optional<std::string> effort;
  std::optional<std::string> mode;
  std::optional<std::string> permissionPolicy;
  std::optional<std::string> sandboxProfile;
  std::optional<std::string> color;
  bool operator==(const Project&) const = default;
};
// Keys in declaration order, optional texts only when present (compact dump() is the reply form).
void to_json(Json& j, const Project& p);
// Object form, or the positional array form; throws nlohmann exceptions on a fault.
void from_json(const Json& j, Project& p);

// Writes the record as a JSON object into `out`.
void serialize_project(const Project& project, Json& out);

// <app home>/projects.json.
fs::path projects_path();

// The file's records, unsorted and unchanged (a corrupt file is quarantined and gives none).
std::vector<Project> read_projects_file(const fs::path& path);

// The projects, legacy records removed, pathOk recomputed, pinned first then the latest opened.
std::vector<Project> load_projects();

// What runs after each write of projects.json: the path scope, which reads its roots from the trusted
// projects, sets its rebuild here once it has built them (so this store needs nothing of it).
using ProjectsWrittenHook = void (*)();
void set_projects_written_hook(ProjectsWrittenHook hook);

// Writes the list in the order given; runs the written hook after a successful write.
Status save_projects(const std::vector<Project>& projects);

// Locked read-modify-write of projects.json: `edit` sees the records as load_projects gives them and
// returns false to leave the file untouched. Runs the written hook after a write.
Status update_projects(const std::function<Result<bool>(std::vector<Project>&)>& edit);

// Adds the folder as a project, or refreshes the project with exactly this path text.
// "path is not a directory" when it is none.
Result<Project> upsert_project_by_path(std::string_view path, bool trusted);

// Detaches sessions from the legacy "system:general" project.
void migrate_general_session_projects();

}  // namespace morvet
