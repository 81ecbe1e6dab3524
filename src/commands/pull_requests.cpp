// Command bodies of the pull-request hub: list, view, checks and comments.
#include "commands/args.hpp"
#include "commands/body.hpp"
#include "git/pr_hub.hpp"

namespace morvet {

// Binds four read-only pull-request commands, each a thin adapter that unpacks the JSON arguments
// and returns the hub function's Result unchanged, error included. The bodies use neither the
// application context nor the invocation. Project path and pull-request number are read with `at`
// and `get`, which throw when the key is absent, while the list's `limit` and `state` are
// optional.
void bind_git_pr_commands(CommandBodies& bodies) {
  bodies.bind("git_pr_list", [](AppContext&, const Json& args, const Invocation&) -> Result<Json> {
    return git_pr_list(args.at("projectPath").get<std::string>(), args::opt_u64(args, "limit"),
                       args::opt_str(args, "state"));
  });
  bodies.bind("git_pr_view", [](AppContext&, const Json& args, const Invocation&) -> Result<Json> {
    return git_pr_view(args.at("projectPath").get<std::string>(), args.at("number").get<uint64_t>());
  });
  bodies.bind("git_pr_checks", [](AppContext&, const Json& args, const Invocation&) -> Result<Json> {
    return git_pr_checks(args.at("projectPath").get<std::string>(), args.at("number").get<uint64_t>());
  });
  bodies.bind("git_pr_comments", [](AppContext&, const Json& args, const Invocation&) -> Result<Json> {
    return git_pr_comments(args.at("projectPath").get<std::string>(), args.at("number").get<uint64_t>());
  });
}

}  // namespace morvet
