// The listing of the agent CLI's agent definitions and personas: project, user and bundled folders.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace morvet {

struct AgentDefinitionEntry {
  std::string name;
  std::string path;
  std::string scope;  // "project", "user" or "bundled"
  std::optional<std::string> description;
};
void to_json(Json& j, const AgentDefinitionEntry& e);

struct PersonaEntry {
  std::string name;
  std::string path;
  std::string scope;
};
void to_json(Json& j, const PersonaEntry& e);

// The first description of the front matter in the file's first 4096 bytes, or nothing.
std::optional<std::string> read_agent_description(const std::filesystem::path& file);
// ".md"/".markdown" files (any case) directly in `dir`, not starting with "."; links to files count.
std::vector<AgentDefinitionEntry> list_agent_files(const std::filesystem::path& dir, std::string_view scope);
// The same plus ".toml"; the files are not opened.
std::vector<PersonaEntry> list_persona_files(const std::filesystem::path& dir, std::string_view scope);
// By scope (project, user, bundled, others), then by name with ASCII case folded.
bool compare_scoped_entries(std::string_view scope_a, std::string_view name_a, std::string_view scope_b,
                            std::string_view name_b);

// The `agents_list` answer; `project_path` trimmed, blank counting as absent. Reads the disk only.
Json list_agents_and_personas(const std::optional<std::string>& project_path);

}  // namespace morvet
