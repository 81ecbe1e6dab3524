// Command bodies of git status, the review bundle, the file diff and show, discard and the patched write.
#include "commands/git_changes.hpp"
#include "git/file_commands.hpp"
#include "git/review.hpp"
#include "git/status.hpp"

namespace morvet {

namespace {

// Binds the git commands by pulling the named arguments out of the Json and handing back what the
// git functions return, errors included. bind_git_commands is the entry point: it binds its own
// bodies and calls three further binders on the same registry, so one call registers them all.
std::string str_arg(const Json& args, const char* key) { return args.at(key).get<std::string>(); }

}  // namespace

// These three are declared by hand, so their definitions must keep this signature and namespace or
// the link fails.
void bind_worktree_list_commands(CommandBodies& bodies);
void bind_review_commands(CommandBodies& bodies);
void bind_git_pr_commands(CommandBodies& bodies);

void bind_git_commands(CommandBodies& bodies) {
  bodies.bind("git_status", [](AppContext&, const Json& args, const Invocation&) {
    return git_status(str_arg(args, "projectPath"));
  });
  bodies.bind("git_review_bundle", [](AppContext&, const Json& args, const Invocation&) {
    return git_review_bundle(str_arg(args, "projectPath"));
  });
  bodies.bind("git_file_diff", [](AppContext&, const Json& args, const Invocation&) {
    return git_file_diff(str_arg(args, "projectPath"), str_arg(args, "path"));
  });
  bodies.bind("git_show_file", [](AppContext&, const Json& args, const Invocation&) {
    return git_show_file(str_arg(args, "projectPath"), str_arg(args, "path"));
  });
  bodies.bind("git_checkout_file", [](AppContext&, const Json& args, const Invocation&) {
    // The flag has no default: at() throws when it is missing, and its value is passed on for
    // git_checkout_file to judge.
    return git_checkout_file(str_arg(args, "projectPath"), str_arg(args, "path"),
                             args.at("confirmUntracked").get<bool>());
  });
  bodies.bind("apply_file_patch", [](AppContext&, const Json& args, const Invocation&) -> Result<Json> {
    return apply_file_patch(str_arg(args, "projectPath"), str_arg(args, "path"), str_arg(args, "content"));
  });
  bind_worktree_list_commands(bodies);
  bind_review_commands(bodies);
  bind_git_pr_commands(bodies);
  bodies.bind("delete_project_file", [](AppContext&, const Json& args, const Invocation&) -> Result<Json> {
    // As above, confirm is required and only passed on; nothing is decided here when it is false.
    return delete_project_file(args.at("projectPath").get<std::string>(), args.at("path").get<std::string>(),
                               args.at("confirm").get<bool>());
  });
}

}  // namespace morvet
