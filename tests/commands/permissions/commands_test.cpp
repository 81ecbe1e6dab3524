// The command bodies of the reviewer preview, the reviewer instructions and the permission rules.
#include <gtest/gtest.h>

#include "commands/app_context.hpp"
#include "commands/body.hpp"
#include "permissions/tool_ledger.hpp"
#include "stores/path_scope.hpp"
#include "support/temp_home.hpp"

namespace morvet {

// Declared by hand, and outside the unnamed namespace: inside it these lines would name other
// functions, local to this file, and the link would fail.
void bind_auto_review_commands(CommandBodies& b);
void bind_permission_rules_commands(CommandBodies& b);
void bind_audit_ledger_commands(CommandBodies& b);

namespace {

using test::read_file;

// Runs the commands through the table they are bound in, with a fresh temporary home for the files
// they write.
class CommandsTest : public test::HomeTest {
 protected:
  void SetUp() override {
    bind_auto_review_commands(bodies_);
    bind_permission_rules_commands(bodies_);
    bind_audit_ledger_commands(bodies_);
    // The allowed roots are worked out again for this test's home before a command checks a
    // project path against them.
    refresh_path_scope_roots();
  }
  Result<Json> call(const std::string& name, const Json& args) {
    const CommandBody* body = bodies_.find(name);
    // A name nobody bound becomes an ordinary error, so a failed test shows which command is
    // missing.
    if (!body) return fail("unbound " + name);
    return (*body)(app_, args, Invocation{});
  }
  CommandBodies bodies_;
  AppContext app_;
};

TEST_F(CommandsTest, Preview) {
  // With no shell command there is nothing to judge, and the answer is JSON null, not a verdict.
  EXPECT_EQ(call("auto_review_preview", {{"toolName", "bash"}}), Json(nullptr));
  EXPECT_EQ(call("auto_review_preview", {{"toolName", "bash"}, {"shellCommand", "rm -rf /"}})->dump(),
            R"({"decision":"ask","tier":"rules","reason":"destructive or privileged command"})");
  EXPECT_EQ(call("auto_review_preview", {{"toolName", "bash"}, {"shellCommand", "ls"}})->dump(),
            R"({"decision":"allow","tier":"rules","reason":"read-only command"})");
}

TEST_F(CommandsTest, InstructionsRoundTrip) {
  fs::create_directories(home_.app_home() / "workspaces/p");
  // The folder must exist before this line, as canonical() throws on a missing path. The resolved
  // form is needed because the command's answer is compared with it as text.
  fs::path proj = fs::canonical(home_.app_home() / "workspaces/p");
  // Spaces around the path and around each instruction are cut off, and blank entries are dropped,
  // so the two entries here are stored as the single "npm ci".
  auto set = call("auto_review_instructions_set",
                  {{"projectPath", "  " + proj.string() + " "},
                   {"instructions", {{"allow_instructions", {" npm ci ", "  "}}}}});
  ASSERT_TRUE(set) << set.error();
  EXPECT_EQ(*set, Json((proj / ".morvet/permissions.json").string()));
  auto get = call("auto_review_instructions_get", {{"projectPath", proj.string()}});
  ASSERT_TRUE(get);
  EXPECT_EQ(get->dump(), R"({"allow_instructions":["npm ci"],"block_instructions":[]})");
  // A list left out counts as empty, so an empty object clears what was saved before.
  ASSERT_TRUE(call("auto_review_instructions_set", {{"projectPath", proj.string()}, {"instructions", Json::object()}}));
  EXPECT_EQ(call("auto_review_instructions_get", {{"projectPath", proj.string()}})->dump(),
            R"({"allow_instructions":[],"block_instructions":[]})");
}

TEST_F(CommandsTest, InstructionsErrors) {
  fs::create_directories(home_.app_home() / "workspaces/p");
  fs::path proj = fs::canonical(home_.app_home() / "workspaces/p");
  // Leaving a list out is accepted, but a null list, an entry that is not text, or a value that is
  // no object is refused.
  for (const Json& bad : {Json::parse(R"({"allow_instructions":null})"), Json::parse(R"({"block_instructions":[1]})"),
                          Json("text")}) {
    auto r = call("auto_review_instructions_set", {{"projectPath", proj.string()}, {"instructions", bad}});
    ASSERT_FALSE(r) << bad.dump();
    EXPECT_TRUE(r.error().starts_with("invalid args `instructions` for command `auto_review_instructions_set`: "))
        << r.error();
  }
  // The arguments are checked before anything is written, so not even the folder was made.
  EXPECT_FALSE(fs::exists(proj / ".morvet"));
  EXPECT_EQ(call("auto_review_instructions_get", {{"projectPath", " /no/such "}}).error(),
            "project path is not a directory: /no/such");
}

TEST_F(CommandsTest, PermissionRules) {
  // Both entries are "a" once trimmed and are kept as one. A null list is accepted.
  auto set = call("permission_rules_set", {{"allow", {"a", " a "}}, {"ask", nullptr}});
  ASSERT_TRUE(set) << set.error();
  EXPECT_EQ((*set)["allow"], Json::parse(R"(["a"])"));
  EXPECT_EQ((*set)["fileExists"], true);
  auto get = call("permission_rules_get", Json::object());
  ASSERT_TRUE(get);
  EXPECT_EQ(*get, *set);
  // The rules are kept in the agent's own config file, under its permission table.
  EXPECT_NE(read_file(home_.app_home() / "agent-home/config.toml").find("[permission]\n"), std::string::npos);
}

TEST_F(CommandsTest, AuditList) {
  // The events are t0, t1 and t2. The list starts with the newest, so a limit of 2 drops t0.
  for (int i = 0; i < 3; ++i)
    append_tool_ledger(record_tool_ledger_event("s", std::nullopt, "t" + std::to_string(i), "tool_start"));
  auto list = call("audit_ledger_list", {{"limit", 2}});
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0]["toolName"], "t2");
}

}  // namespace
}  // namespace morvet
