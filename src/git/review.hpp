// The review bundle: every changed or new file with its status, line counts and diff, plus the totals.
#pragma once
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"

namespace morvet {

// The `git_review_bundle` result; an error only when git can't be started for the status run.
Result<Json> git_review_bundle(std::string_view project_path);

}  // namespace morvet
