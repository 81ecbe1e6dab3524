// Skill roots and SKILL.md files: the root allowlist, the path guard every skill read and write passes,
// skill names, the template of a new skill, and reading, saving and creating skill files.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace morvet {

namespace fs = std::filesystem;

inline constexpr uint64_t kSkillEditMaxBytes = 2097152;

// ~/.zivo/skills, ~/.morvet/skills, <app home>/agent-home/skills, then <project>/.zivo/skills and
// <project>/.morvet/skills for a project path that is not blank; no duplicates, nothing looked up.
std::vector<fs::path> collect_skill_roots(const std::optional<std::string>& project_path);
// The roots a skill may be written under: the project's two only when it is a known project.
std::vector<fs::path> collect_skill_write_roots(const std::optional<std::string>& project_path);

// Equal components, or equal texts once backslashes read as slashes.
bool skill_root_matches(const fs::path& a, const fs::path& b);

// `<root>/<skill folder>/SKILL.md` (any case) with its real location there too; the path to use.
Result<fs::path> ensure_path_in_skill_roots(const fs::path& path, const std::vector<fs::path>& roots);

Result<std::string> sanitize_skill_name(std::string_view name);
std::string normalize_skill_text(std::string_view text);
std::string build_skill_md(std::string_view name, std::string_view description);

struct SkillCreateResult {
  std::string path;
  std::string name;
  std::string root;
  bool created = false;
  bool already_existed = false;
};
Result<SkillCreateResult> create_skill(std::string_view name, std::string_view description,
                                       const std::optional<std::string>& project_path,
                                       const std::optional<std::string>& scope);

// The "path" argument of a read or a save: a SKILL.md, or a skill folder (SKILL.md appended).
Result<fs::path> normalize_skill_file_path(std::string_view path);

struct SkillReadResult {
  std::string path;
  std::string name;
  std::string content;
  uint64_t size = 0;
  uint64_t mtime_ms = 0;
};
Result<SkillReadResult> read_skill_file(std::string_view path, const std::optional<std::string>& project_path);

struct SkillWriteResult {
  std::string path;
  uint64_t size = 0;
  uint64_t mtime_ms = 0;
};
// Replaces an existing skill file; an `expected_mtime_ms` other than 0 that differs from the file's is
// a conflict.
Result<SkillWriteResult> write_skill_file(std::string_view path, std::string_view content,
                                          std::optional<uint64_t> expected_mtime_ms,
                                          const std::optional<std::string>& project_path);

}  // namespace morvet
