// Command bodies of the agent CLI's and git's worktree lists and the CLI worktree database.
#include "commands/app_context.hpp"
#include "commands/args.hpp"
#include "commands/body.hpp"
#include "core/paths.hpp"
#include "core/text_util.hpp"
#include "git/cli_worktree_list.hpp"
#include "git/cli_worktrees.hpp"
#include "git/file_commands.hpp"
#include "git/worktrees.hpp"
#include "platform/shell.hpp"
#include "stores/projects.hpp"

namespace morvet {

// Binds command names to captureless bodies that ignore the context and the invocation and return
// the Result of one free function as it is. The bodies for the CLI call default_cli_captured() at
// each run, not at binding, so no body holds state of its own. Only the two list commands read
// their arguments.
void bind_worktree_list_commands(CommandBodies& bodies) {
  bodies.bind("cli_worktree_db_rebuild", [](AppContext&, const Json&, const Invocation&) -> Result<Json> {
    return cli_worktree_db_rebuild(default_cli_captured());
  });
  bodies.bind("cli_worktree_db_stats", [](AppContext&, const Json&, const Invocation&) -> Result<Json> {
    return cli_worktree_db_stats(default_cli_captured());
  });
  bodies.bind("cli_worktree_db_path", [](AppContext&, const Json&, const Invocation&) -> Result<Json> {
    return cli_worktree_db_path(default_cli_captured(), utf8_lossy(user_home_dir().string()));
  });
  bodies.bind("cli_worktrees_list", [](AppContext&, const Json& args, const Invocation&) -> Result<Json> {
    // Without an "all" argument the list is asked for with false.
    return cli_worktrees_list(args::opt_bool(args, "all").value_or(false), args::opt_str(args, "repo"),
                              default_cli_captured(), utf8_lossy(user_home_dir().string()));
  });
  bodies.bind("git_worktrees_list", [](AppContext&, const Json& args, const Invocation&) -> Result<Json> {
    // Required, unlike the arguments above: at() has no default for a missing key.
    return git_worktrees_list(args.at("projectPath").get<std::string>());
  });
}

}  // namespace morvet
