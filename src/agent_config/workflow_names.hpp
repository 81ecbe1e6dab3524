// Workflow (".rhai" script) names, the starter script and the listing of the workflow folders.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace morvet {

inline constexpr size_t kMaxWorkflowSlugBytes = 96;

struct WorkflowEntry {
  std::string name;
  std::string path;
  std::string scope;  // "project", "user" or "agent_home"
};
void to_json(Json& j, const WorkflowEntry& e);

// The slug of a typed name; "invalid workflow name" or "reserved workflow name".
Result<std::string> sanitize_workflow_name(std::string_view raw);
bool is_valid_workflow_slug(std::string_view text);
// The starter script for the name's slug, or the sanitiser's error.
Result<std::string> render_workflow_scaffold(std::string_view raw);
std::string workflows_dir_error(std::string_view reason);
std::string workflow_file_error(std::string_view reason);

// The ".rhai" files directly in `dir` (links to files count), in listing order; nothing on any failure.
std::vector<WorkflowEntry> list_workflow_files(const std::filesystem::path& dir, std::string_view scope);
// Adds the ASCII-lowered name; false when it was there already.
bool mark_name_seen(std::unordered_set<std::string>& seen, std::string_view name);
// By scope (project, user, agent_home, others), then by name ignoring ASCII case.
bool workflow_entry_precedes(const WorkflowEntry& a, const WorkflowEntry& b);

// The workflows of the project (when given), the user and the agent home, one per name, the nearest scope kept.
// `agent_workflows_dir` is the agent home's workflows folder (the private agent home's when not given).
std::vector<WorkflowEntry> list_all_workflows(std::string_view project_path,
                                              const std::optional<std::filesystem::path>& agent_workflows_dir = {});

}  // namespace morvet
