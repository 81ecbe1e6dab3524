// The test seam into the worktree host client's origin, built into the test programs alone.
#pragma once
#include <optional>
#include <string>

namespace morvet {

// The tests' loopback service in place of the fixed origin (nothing restores it).
void set_worktree_host_origin_for_tests(std::optional<std::string> origin);

}  // namespace morvet
