// A project's rule files for coding agents (agents files, CLAUDE.md, the rules under .morvet and .zivo)
// and the AGENTS.md template a project without one gets.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace morvet {

inline constexpr size_t kRuleFilesMax = 200;
inline constexpr int kRuleDirMaxDepth = 7;
extern const char* const kAgentsTemplate;

struct RuleFileEntry {
  std::string relativePath;
  std::string absolutePath;
  std::string kind;  // agents_md, claude_md, zivo_rules, nested_agents
  std::string name;
  uint64_t size = 0;
  uint64_t mtimeMs = 0;
};
void to_json(Json& j, const RuleFileEntry& e);

// "agents.md" or "agent.md" once trimmed and ASCII-lowered; "claude.md" likewise.
bool is_agents_md_name(std::string_view name);
bool is_claude_md_name(std::string_view name);

// The trimmed text when it names a folder: "empty project path", "project path is not a directory: {}".
Result<std::filesystem::path> resolve_project_dir(std::string_view project_path);

// {projectPath, rules, hasAgentsMd, preferredAgentsPath}; at most kRuleFilesMax rules, sorted by kind.
Result<Json> list_project_rules(std::string_view project_path);
// {projectPath, relativePath, absolutePath, created, alreadyExisted}; never empties a file that exists.
Result<Json> ensure_agents_template(std::string_view project_path);

}  // namespace morvet
