// Lint review: the finding record, the linters' output parsers, the linter runner and its report, and
// the fix prompt built from findings.
#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace morvet {

enum class LintSeverity { Warning, Error };
enum class LintTool { Eslint, Biome, Ruff, Swiftlint, Clippy };
inline constexpr LintTool kLintTools[] = {LintTool::Eslint, LintTool::Biome, LintTool::Ruff, LintTool::Swiftlint,
                                          LintTool::Clippy};

const char* lint_tool_name(LintTool t);
const char* lint_severity_name(LintSeverity s);

struct Finding {
  std::string path;
  int64_t line = 0;
  std::optional<int64_t> column;
  LintSeverity severity = LintSeverity::Warning;
  std::string rule;
  std::string message;
  LintTool tool = LintTool::Eslint;
};

Json finding_to_json(const Finding& f);
// Exact reading: the seven keys' types and the lower-case names; the error names the fault.
Result<Finding> finding_from_json(const Json& j);

// The prompt asking the agent to fix the findings: errors first, then path and line; at most `limit`
// (default 40, 1..200) lines and a "… N more" line. The findings sit inside a code fence longer than any
// backtick run in them, since their text comes from file content and must read as data.
std::string build_lint_fix_prompt(const std::vector<Finding>& findings, std::optional<uint32_t> limit);

// The reported path below the canonical root (with '/'), else the reported path itself.
std::string lint_relative_path(std::string_view reported, const std::filesystem::path& root);

std::vector<Finding> parse_eslint_output(const Json& v, const std::filesystem::path& root);
std::vector<Finding> parse_biome_output(const Json& v, const std::filesystem::path& root);
std::vector<Finding> parse_ruff_output(const Json& v, const std::filesystem::path& root);
std::vector<Finding> parse_swiftlint_output(const Json& v, const std::filesystem::path& root);
std::vector<Finding> parse_clippy_output(std::string_view text, const std::filesystem::path& root);

}  // namespace morvet
