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

struct LintSkip {
  LintTool tool;
  std::string kind;  // no_matching_files, not_configured, binary_missing, timed_out, failed
  std::string detail;  // the hint of binary_missing, the message of failed
  uint64_t seconds = 0;  // timed_out
};

struct LintReport {
  std::vector<Finding> findings;
  std::vector<LintTool> ran;
  std::vector<LintSkip> skips;
  uint64_t duration_ms = 0;
  std::string summary;
};

Json lint_report_to_json(const LintReport& r);

struct LintOptions {
  std::chrono::milliseconds limit{45000};
  // Linters that come from the project (node_modules/.bin), or whose configuration or build runs the
  // project's code (eslint's configs and plugins, clippy's build scripts), run only when this is set.
  bool trusted = false;
};

// Runs each applicable linter once over its files (project-relative, '/' separated) under the limit.
LintReport run_project_linters(const std::filesystem::path& root, const std::vector<std::string>& files,
                               const LintOptions& options);
// Checks the folder, keeps the changed paths that lie inside it (once each), and runs the linters;
// trust comes from the projects store. "project path is not a directory: <path>".
Result<LintReport> lint_changed_files(std::string_view project_path, const std::vector<std::string>& changed,
                                      std::optional<std::chrono::milliseconds> limit = std::nullopt);

}  // namespace morvet
