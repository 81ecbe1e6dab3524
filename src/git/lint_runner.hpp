// The project's linters run over changed files: what ran, what was skipped and why, and the findings.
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
#include "git/lint.hpp"

namespace morvet {

struct LintSkip {
  LintTool tool;
  std::string kind;      // no_matching_files, not_configured, binary_missing, timed_out, failed
  std::string detail;    // the hint of binary_missing, the message of failed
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
