// Command bodies of the worktree agents: git worktrees, pull requests and push, CLI maintenance, the
// worktree host, headless batch runs and the agent definition listing.
#include "commands/app_context.hpp"
#include "commands/args.hpp"
#include "commands/body.hpp"
#include "core/text_util.hpp"
#include "session_manager/manager.hpp"
#include "worktrees/agent_files.hpp"
#include "worktrees/batch_agents.hpp"
#include "worktrees/cli_maintenance.hpp"
#include "worktrees/git_worktrees.hpp"
#include "worktrees/host_client.hpp"
#include "worktrees/pull_requests.hpp"

namespace morvet {

void bind_worktree_agents_commands(CommandBodies& b) {
  b.bind("git_worktree_add", [](AppContext&, const Json& a, const Invocation&) -> Result<Json> {
    return git_worktree_add(a.at("projectPath").get<std::string>(), a.at("name").get<std::string>(),
                            args::opt_str(a, "startPoint"), args::opt_str(a, "layout"));
  });
  b.bind("git_worktree_remove", [](AppContext&, const Json& a, const Invocation&) -> Result<Json> {
    return git_worktree_remove(a.at("projectPath").get<std::string>(), a.at("worktreePath").get<std::string>(),
                               args::opt_bool(a, "force").value_or(false));
  });
  b.bind("git_worktree_gc", [](AppContext&, const Json& a, const Invocation&) -> Result<Json> {
    return git_worktree_gc(a.at("projectPath").get<std::string>(), a.at("dryRun").get<bool>(),
                           args::opt_bool(a, "force").value_or(false), args::opt_str(a, "maxAge"));
  });
  b.bind("git_worktree_compare", [](AppContext&, const Json& a, const Invocation&) -> Result<Json> {
    return git_worktree_compare(a.at("basePath").get<std::string>(), a.at("otherPath").get<std::string>(),
                                args::opt_str(a, "baseBranch"), args::opt_str(a, "otherBranch"));
  });
  b.bind("gh_pr_create", [](AppContext&, const Json& a, const Invocation&) -> Result<Json> {
    PrCreateArgs p;
    p.project_path = a.at("projectPath").get<std::string>();
    p.title = a.at("title").get<std::string>();
    p.body = args::opt_str(a, "body");
    p.draft = args::opt_bool(a, "draft").value_or(false);
    p.base = args::opt_str(a, "base");
    p.head = args::opt_str(a, "head");
    p.repo = args::opt_str(a, "repo");
    return gh_pr_create(p);
  });
  b.bind("git_push_branch", [](AppContext&, const Json& a, const Invocation&) -> Result<Json> {
    return git_push_branch(a.at("projectPath").get<std::string>());
  });
  b.bind("cli_doctor_fix", [](AppContext&, const Json& a, const Invocation&) -> Result<Json> {
    return cli_doctor_fix(a.at("id").get<std::string>());
  });
  b.bind("agents_recycle_all", [](AppContext& app, const Json&, const Invocation&) -> Result<Json> {
    if (app.sessions) app.sessions->recycle_all_agents(app.events, "cli_upgrade");
    return Json(nullptr);
  });
  b.bind("worktree_host_blob_put", [](AppContext&, const Json& a, const Invocation&) -> Result<Json> {
    return worktree_host_blob_put(a.at("path").get<std::string>(), a.at("content").get<std::string>(),
                                  args::opt_str(a, "contentType"));
  });
  b.bind("worktree_host_blob_get", [](AppContext&, const Json& a, const Invocation&) -> Result<Json> {
    return worktree_host_blob_get(a.at("repo").get<std::string>(), a.at("ref").get<std::string>(),
                                  a.at("path").get<std::string>());
  });
  b.bind("worktree_host_tree", [](AppContext&, const Json& a, const Invocation&) -> Result<Json> {
    return worktree_host_tree(a.at("repo").get<std::string>(), a.at("ref").get<std::string>(),
                              args::opt_str(a, "path"));
  });
  b.bind("worktree_host_match", [](AppContext&, const Json& a, const Invocation&) -> Result<Json> {
    return worktree_host_match(args::opt_str(a, "repo"));
  });
  b.bind("agents_list", [](AppContext&, const Json& a, const Invocation&) -> Result<Json> {
    return list_agents_and_personas(args::opt_str(a, "projectPath"));
  });
  b.bind("batch_agents_headless", [](AppContext&, const Json& a, const Invocation&) -> Result<Json> {
    return Json(run_batch_agents_headless(a.at("projectPath").get<std::string>(), a.at("prompt").get<std::string>(),
                                          args::opt_u64(a, "timeoutMs")));
  });
}

}  // namespace morvet
