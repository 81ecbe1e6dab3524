// The pull-request hub through the GitHub CLI: preflight, the timed gh runner, the pull-request, check and
// comment records, and the list, view, checks and comments answers; posting a comment on the branch's PR.
#pragma once
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/process.hpp"
#include "core/result.hpp"

namespace morvet {

// How long a gh run may take, and the seconds its time-out text names (tests shorten the wait).
struct GhLimits {
  std::chrono::milliseconds wait{45000};
  uint64_t seconds = 45;
};

struct PreflightFailure {
  std::string reason;
  bool git_found = false;
};
// The trimmed project path with '/' separators and no trailing '/', after the folder, git, work-tree and
// gh checks; each check run is time-limited like every gh run.
std::expected<std::string, PreflightFailure> gh_preflight(std::string_view project_path, const GhLimits& limits = {});

// gh in the folder with prompts off, killed and reaped at the limit: "gh timed out after 45s",
// "failed to spawn gh: …", "gh output failed: …".
Result<ProcessOutput> run_gh(const std::string& folder, const std::vector<std::string>& args, const GhLimits& limits = {});
// The environment of every gh and git run that may reach a remote: augmented PATH, prompts of git and gh
// off, and GIT_SSH_COMMAND=/usr/bin/ssh only when the user's environment sets none.
void apply_git_child_env(Command& cmd);
// `program` (gh or git) in the folder with that environment, killed with its group at the limit:
// "<program> timed out after <n>s", "failed to spawn <program>: …".
Result<ProcessOutput> run_vcs_tool(const std::string& program, const std::string& folder,
                                   const std::vector<std::string>& args, const GhLimits& limits = {});
std::string failure_reason(const ProcessOutput& out, std::string_view fallback);
std::string clip_reason(std::string_view text);
Result<Json> extract_json_value(std::string_view text);
std::optional<uint64_t> json_pr_number(const Json& v);

struct PrAuthor {
  std::string display;
  std::optional<std::string> login;
};
PrAuthor json_author(const Json* v);

struct CheckSummary {
  uint32_t pass = 0, fail = 0, pending = 0, skipping = 0, cancel = 0, total = 0;
  std::string overall = "none";
};
std::string classify_check_bucket(std::optional<std::string_view> bucket, std::string_view state,
                                  std::optional<std::string_view> conclusion, std::optional<std::string_view> status);
CheckSummary summarize_check_buckets(const std::vector<std::string>& words);
std::string check_overall(const CheckSummary& s);
std::vector<std::string> rollup_check_buckets(const Json& array);
Json check_summary_json(const CheckSummary& s);
// One pull request in its JSON form, or nothing when the value has no number above 0.
std::optional<Json> parse_pr_info(const Json& v);

std::optional<Json> parse_pr_comment(const Json& v);
std::optional<Json> parse_pr_review(const Json& v);
std::string make_excerpt(std::string_view text);

Json git_pr_list(std::string_view project_path, std::optional<uint64_t> limit, std::optional<std::string> state,
                 const GhLimits& limits = {});
Json git_pr_view(std::string_view project_path, uint64_t number, const GhLimits& limits = {});
Json git_pr_checks(std::string_view project_path, uint64_t number, const GhLimits& limits = {});
Json git_pr_comments(std::string_view project_path, uint64_t number, const GhLimits& limits = {});

}  // namespace morvet
