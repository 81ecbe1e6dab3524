// The skill list: skill folders read from the skill roots, the skills the agent CLI's inspection
// reports, merged by name with the user's switches.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"

namespace morvet {

struct SkillEntry {
  std::string name;
  std::optional<std::string> description;  // absent when the skill names none; "" when it names an empty one
  std::string source;
  std::optional<std::string> path;
  bool user_invocable = true;
};

inline constexpr size_t kSkillScanLimit = 500;

// The trimmed path, or nothing when absent, blank, holding NUL or a ".." component.
std::optional<std::string> path_without_parent_refs(const std::optional<std::string>& path);

// The skill folders directly in `root` (SKILL.md, else skill.md), labelled `scope`; each entry read
// lowers `budget`, and nothing is read once it is 0.
std::vector<SkillEntry> scan_skill_dir(const std::filesystem::path& root, std::string_view scope, size_t& budget);

// The front matter of a skill file's text applied to an entry (name, description, invocable flag): the
// lines after a first line of "---", up to the next "---" or the end.
void apply_skill_front_matter(std::string_view text, SkillEntry& entry);

// The skills of an inspection report's "skills" array.
std::vector<SkillEntry> skills_from_inspect(const Json& report);

// Disk skills of every root, deduplicated (a project skill wins), sorted by key.
std::vector<SkillEntry> collect_disk_skills(const std::optional<std::string>& project_path);
// CLI skills then disk skills by key, the later replacing the earlier, sorted by key.
std::vector<SkillEntry> merge_skill_lists(const std::vector<SkillEntry>& cli, const std::vector<SkillEntry>& disk);

// The skills_list answer: "error" (when the inspection failed), "skillRoots", "skills".
Json skills_list_json(const std::optional<std::string>& project_path);

}  // namespace morvet
