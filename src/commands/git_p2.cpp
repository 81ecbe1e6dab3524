// Command bodies of deleting a project file, the agent CLI's and git's worktree lists, revealing a path
// and adding a project from the folder dialog.
#include "commands/args.hpp"
#include "commands/command.hpp"
#include "core/paths.hpp"
#include "core/text_util.hpp"
#include "git/cli_worktrees.hpp"
#include "git/file_commands.hpp"
#include "git/worktrees.hpp"
#include "platform/shell.hpp"
#include "session_manager/app_context.hpp"
#include "stores/projects.hpp"

namespace morvet {

// Turns JSON requests about worktrees, project files and folders into calls on the git, shell and
// project helpers, passing their value or error back as the reply. Required arguments are read
// with at() and get, which throw when a key is missing or has the wrong type, while optional ones
// come through args:: with a default. Adding a project from the dialog is the one handler that
// uses the AppContext.
void bind_git_p2_commands(CommandBodies& bodies) {
  bodies.bind("delete_project_file", [](AppContext&, const Json& args, const Invocation&) -> Result<Json> {
    // "confirm" has no default: a call that leaves it out throws here and never reaches the
    // deletion.
    return delete_project_file(args.at("projectPath").get<std::string>(), args.at("path").get<std::string>(),
                               args.at("confirm").get<bool>());
  });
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
    // A missing "all" counts as false, while a missing "repo" is passed on as no value.
    return cli_worktrees_list(args::opt_bool(args, "all").value_or(false), args::opt_str(args, "repo"),
                              default_cli_captured(), utf8_lossy(user_home_dir().string()));
  });
  bodies.bind("git_worktrees_list", [](AppContext&, const Json& args, const Invocation&) -> Result<Json> {
    return git_worktrees_list(args.at("projectPath").get<std::string>());
  });
  bodies.bind("path_reveal", [](AppContext&, const Json& args, const Invocation&) -> Result<Json> {
    if (auto s = reveal_path(args.at("path").get<std::string>()); !s) return fail(s.error());
    return Json(nullptr);
  });
  bodies.bind("project_add_dialog", [](AppContext& app, const Json& args, const Invocation&) -> Result<Json> {
    // The shell pointer can be null, so it is tested before the dialog is asked for.
    if (!app.shell) return fail("folder dialog not available");
    auto folder = app.shell->pick_folder("添加项目 / Add project");
    // No folder picked is answered with null, not an error; nothing is stored and "trust" is not
    // even read.
    if (!folder) return Json(nullptr);
    auto p = upsert_project_by_path(*folder, args.at("trust").get<bool>());
    if (!p) return fail(p.error());
    return Json(*p);
  });
}

}  // namespace morvet
