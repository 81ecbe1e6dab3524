// The worktree agents' commands as the dispatcher binds them.
#include <gtest/gtest.h>

#include "commands/app_context.hpp"
#include "commands/bindings.hpp"
#include "session_manager/manager.hpp"
#include "support/command_bodies.hpp"
#include "support/recording_emitter.hpp"
#include "support/temp_home.hpp"

namespace morvet {
namespace {

// Adds nothing to its base, which supplies the bound table, the context and `call`.
class WorktreeAgentCommands : public test::CommandBodiesTest {};

TEST_F(WorktreeAgentCommands, EveryCommandIsBound) {
  for (const char* name : {"git_worktree_add", "git_worktree_remove", "git_worktree_gc", "git_worktree_compare",
                           "gh_pr_create", "git_push_branch", "cli_doctor_fix", "cli_update_check",
                           "agents_recycle_all", "worktree_host_blob_put", "worktree_host_blob_get",
                           "worktree_host_tree", "worktree_host_match", "agents_list", "batch_agents_headless"}) {
    // EXPECT, so one run names every command that is not bound.
    EXPECT_NE(bodies_.find(name), nullptr) << name;
  }
}

TEST_F(WorktreeAgentCommands, RecycleWithNoAgentsAnswersNull) {
  auto rec = std::make_shared<test::RecordingEmitter>();
  app_.events = rec;
  // A manager with no sessions: the command still succeeds and announces the recycling once, so
  // listeners hear of it even when there was nothing to recycle.
  app_.sessions = std::make_shared<SessionManager>();
  auto r = call("agents_recycle_all");
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->is_null());
  EXPECT_EQ(rec->named("session://agents_recycled").size(), 1u);
}

TEST_F(WorktreeAgentCommands, BatchAnswerIsTheResultRecord) {
  // A blank project path is no command error. The call succeeds, and the refusal is the reason in
  // the record.
  auto r = call("batch_agents_headless", {{"projectPath", " "}, {"prompt", "hi"}});
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["reason"], "empty_path");
  // Pins the number of fields, so adding or dropping one in the record has to be matched here.
  EXPECT_EQ(r->size(), 6u);
}

}  // namespace
}  // namespace morvet
