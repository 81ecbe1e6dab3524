// A comment posted on the current branch's pull request with gh.
#pragma once
#include <string_view>

#include "core/json.hpp"
#include "core/process.hpp"
#include "core/result.hpp"
#include "git/pr_hub.hpp"

namespace morvet {

// Posts `body` (trimmed, cut at 12,288 bytes, with the footer) on the current branch's pull request
// with the gh that locate_tool finds; the body is one argument after "--body", never an option.
Result<Json> post_pr_comment(std::string_view project_path, std::string_view body, const GhLimits& limits = {});

}  // namespace morvet
