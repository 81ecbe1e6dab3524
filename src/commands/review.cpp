// Command bodies of the review before keeping a change: the lint run, the fix prompt and posting a comment
// on the branch's pull request.
#include "commands/args.hpp"
#include "commands/body.hpp"
#include "commands/dispatcher.hpp"
#include "git/lint.hpp"
#include "git/lint_runner.hpp"
#include "git/pr_hub.hpp"
#include "git/pr_post.hpp"
#include "git/tool_lookup.hpp"

namespace morvet {

// Binds the lint run, the prompt built from its findings, and the pull-request comment commands.
// The lint steps share no state here: the caller sends the findings back as JSON, and they are
// decoded again before the prompt is built.
void bind_review_commands(CommandBodies& bodies) {
  bodies.bind("pre_keep_lint_run", [](AppContext&, const Json& args, const Invocation&) -> Result<Json> {
    auto report = lint_changed_files(args.at("projectPath").get<std::string>(),
                                     args.at("changedPaths").get<std::vector<std::string>>());
    if (!report) return fail(report.error());
    return lint_report_to_json(*report);
  });
  bodies.bind("pre_keep_lint_fix_prompt", [](AppContext&, const Json& args, const Invocation&) -> Result<Json> {
    std::vector<Finding> findings;
    for (const auto& j : args.at("findings")) {
      // One finding that cannot be decoded refuses the whole call, worded as a bad `findings`
      // argument, so the prompt is not built from a partial list.
      auto f = finding_from_json(j);
      if (!f) return fail(invalid_args_text("pre_keep_lint_fix_prompt", "findings", f.error()));
      findings.push_back(std::move(*f));
    }
    std::optional<uint32_t> limit;
    if (auto l = args::opt_u64(args, "limit")) limit = static_cast<uint32_t>(*l);
    return Json(build_lint_fix_prompt(findings, limit));
  });
  bodies.bind("pr_comment_available", [](AppContext&, const Json&, const Invocation&) -> Result<Json> {
    // Answers whether the `gh` tool can be located; nothing is run, so this says nothing about
    // whether posting would succeed.
    return Json(locate_tool("gh").has_value());
  });
  bodies.bind("pr_comment_post", [](AppContext&, const Json& args, const Invocation&) -> Result<Json> {
    return post_pr_comment(args.at("projectPath").get<std::string>(), args.at("body").get<std::string>());
  });
}

}  // namespace morvet
