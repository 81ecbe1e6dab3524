// The test seam into the worktree host client: the origin worktrees/host_client.cpp asks for, defined here alone.
#include "worktrees/host_origin_seam.hpp"

#include <mutex>
#include <utility>

namespace morvet {

// Declared weak by worktrees/host_client.cpp, which asks for it only where it is defined: here.
std::optional<std::string> worktree_host_origin_of_tests();

namespace {

std::mutex g_host_origin_mu;
std::optional<std::string> g_host_origin;

}  // namespace

std::optional<std::string> worktree_host_origin_of_tests() {
  std::lock_guard lock(g_host_origin_mu);
  return g_host_origin;
}

void set_worktree_host_origin_for_tests(std::optional<std::string> origin) {
  std::lock_guard lock(g_host_origin_mu);
  g_host_origin = std::move(origin);
}

}  // namespace morvet
