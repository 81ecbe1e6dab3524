// Opening a pull request through gh and pushing the checked-out branch to origin.
#pragma once
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "git/pr_hub.hpp"

namespace morvet {

// gh pr create and git push may talk to a slow remote; a hung one is killed at this limit.
inline constexpr GhLimits kRemoteToolLimits{std::chrono::milliseconds(120000), 120};

std::optional<std::string> read_current_branch(std::string_view folder);
std::optional<std::string> read_remote_url(std::string_view folder, std::string_view remote);
std::optional<std::string> repo_slug_from_remote(std::string_view url);
Result<std::optional<std::string>> check_repo_arg(const std::optional<std::string>& raw);
Result<std::optional<std::string>> check_branch_arg(const std::optional<std::string>& raw);
Status check_head_arg(std::string_view head);
std::optional<std::string> default_pr_head(std::string_view branch, const std::optional<std::string>& origin_slug,
                                           const std::optional<std::string>& target_slug);
Result<std::string> clean_pr_title(std::string_view raw);
Result<std::string> normalize_pr_body(const std::optional<std::string>& raw);
Result<std::vector<std::string>> build_gh_pr_create_args(std::string_view title, std::string_view body, bool draft,
                                                         const std::optional<std::string>& base,
                                                         const std::optional<std::string>& head,
                                                         const std::optional<std::string>& repo);
// Lossy UTF-8, redacted, trimmed, cut to 4000 characters with "…".
std::string clip_command_output(std::string_view bytes);
std::optional<std::string> find_pr_url(std::string_view text);

struct PrCreateArgs {
  std::string project_path;
  std::string title;
  std::optional<std::string> body;
  bool draft = false;
  std::optional<std::string> base;
  std::optional<std::string> head;
  std::optional<std::string> repo;
};
Result<Json> gh_pr_create(const PrCreateArgs& a, const GhLimits& limits = kRemoteToolLimits);
Result<Json> git_push_branch(std::string_view project_path, const GhLimits& limits = kRemoteToolLimits);

}  // namespace morvet
