// The git folder's desktop commands through their bodies: the folder dialog, the reveal and the fix prompt's
// argument check.
#include <gtest/gtest.h>

#include "commands/app_context.hpp"
#include "commands/files.hpp"
#include "commands/git_changes.hpp"
#include "commands/projects.hpp"
#include "platform/shell.hpp"
#include "stores/projects.hpp"
#include "support/temp_home.hpp"

namespace morvet {
namespace {

namespace fs = std::filesystem;
using namespace morvet::test;

class GitDesktopCmds : public HomeTest {
 protected:
  GitDesktopCmds() {
    bind_git_commands(bodies_);
    bind_files_commands(bodies_);
    bind_project_commands(bodies_);
    app_.shell = std::make_shared<platform::Shell>(cfg_.path());
    log_ = home_.root() / "opened.log";
    home_.add_program("xdg-open", "echo \"$@\" >> '" + log_.string() + "'\n");
  }
  Result<Json> call(const std::string& name, const Json& args) { return (*bodies_.find(name))(app_, args, Invocation{}); }
  TempDir cfg_;
  CommandBodies bodies_;
  AppContext app_;
  fs::path log_;
};

TEST_F(GitDesktopCmds, DialogCancelAndTrustOfAnExistingProject) {
  // A queued nullopt is a cancelled dialog; even with trust requested, the command answers null
  // and stores no project.
  app_.shell->queue_dialog_answer(std::nullopt);
  auto cancelled = call("project_add_dialog", {{"trust", true}});
  ASSERT_TRUE(cancelled);
  EXPECT_TRUE(cancelled->is_null());
  EXPECT_TRUE(load_projects().empty());

  const fs::path folder = home_.root() / "p";
  fs::create_directories(folder);
  // The project is stored untrusted first, so the dialog meets a known path: it must keep the id,
  // raise trusted to true and leave one project rather than two.
  auto first = upsert_project_by_path(folder.string(), false);
  ASSERT_TRUE(first);
  app_.shell->queue_dialog_answer(std::vector<std::string>{folder.string()});
  auto added = call("project_add_dialog", {{"trust", true}});
  ASSERT_TRUE(added) << added.error();
  EXPECT_EQ((*added)["id"], first->id);
  EXPECT_EQ((*added)["trusted"], true);
  EXPECT_EQ(load_projects().size(), 1u);
}

TEST_F(GitDesktopCmds, RevealAndFixPromptArguments) {
  EXPECT_EQ(call("path_reveal", {{"path", "  "}}).error(), "empty path");
  auto shown = call("path_reveal", {{"path", "file://" + home_.root().string()}});
  ASSERT_TRUE(shown) << shown.error();
  EXPECT_TRUE(shown->is_null());
  // The opener may still be running; waiting for it keeps it from writing into a removed home.
  EXPECT_TRUE(wait_for_file_text(log_, home_.root().string()));
  // Only the tool's spelling makes this finding invalid: "ESLint" is refused, and the same finding
  // with "eslint" passes below.
  Json finding = {{"path", "a"}, {"line", 1}, {"severity", "error"}, {"rule", "r"}, {"message", "m"}, {"tool", "ESLint"}};
  auto bad = call("pre_keep_lint_fix_prompt", {{"findings", Json::array({finding})}});
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().find("invalid args `findings` for command `pre_keep_lint_fix_prompt`"), std::string::npos);
  finding["tool"] = "eslint";
  // A null limit is accepted like an omitted one.
  auto ok = call("pre_keep_lint_fix_prompt", {{"findings", Json::array({finding})}, {"limit", nullptr}});
  ASSERT_TRUE(ok);
  EXPECT_NE(ok->get<std::string>().find("- a:1 [eslint/r] m"), std::string::npos);
}

}  // namespace
}  // namespace morvet
