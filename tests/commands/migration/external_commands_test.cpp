// The external session commands: detect, list (its limit and kinds), read and continue.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "commands/dispatcher.hpp"
#include "support/command_bodies.hpp"

namespace morvet {
namespace {

using namespace morvet::test;

// Runs the external session commands over Codex transcripts written into the temporary home, each
// holding this one user turn. Its message is what the tests later find as the session title. Some
// checks go through decode_command_args instead of the body, to show which arguments are refused
// before a body would run.
const std::string kCodexTurn = R"({"type":"event_msg","payload":{"type":"user_message","message":"hi there"}})";

class ExternalCommandsTest : public CommandBodiesTest {
 protected:
  fs::path codex_file(int i) const { return home_.home() / ".codex" / "sessions" / fmt::format("s{}.jsonl", i); }
  // A failed call also gives 0, but it has recorded a test failure by then, so it cannot pass for
  // an empty list.
  size_t listed(const Json& args) {
    auto r = call("external_sessions_list", args);
    EXPECT_TRUE(r) << r.error();
    return r ? r->size() : 0;
  }
};

TEST_F(ExternalCommandsTest, DetectOnBareHome) {
  auto r = call("external_sessions_detect");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->dump(), "[]");
  fs::create_directories(home_.home() / ".codex" / "sessions");
  fs::create_directories(home_.home() / ".claude" / "projects");
  // Empty folders are enough to be detected, and the answer has its own order, not that of
  // creation.
  EXPECT_EQ(call("external_sessions_detect")->dump(), R"(["claude_code","codex"])");
}

TEST_F(ExternalCommandsTest, ListLimitsAndKinds) {
  // One file more than the highest limit, so that the cap shows: asking for 1000 gives 200 of 201,
  // no limit gives 40, and 0 is raised to 1.
  for (int i = 0; i < 201; ++i) write_file(codex_file(i), kCodexTurn);
  EXPECT_EQ(listed(Json::object()), 40u);
  EXPECT_EQ(listed(Json{{"limit", 0}}), 1u);
  EXPECT_EQ(listed(Json{{"limit", 1000}}), 200u);
  // Null kinds means no filter, while the empty array below selects no kind and gives no sessions.
  EXPECT_EQ(listed(Json{{"limit", 7}, {"kinds", nullptr}}), 7u);
  EXPECT_EQ(listed(Json{{"kinds", Json::array()}}), 0u);
  EXPECT_EQ(listed(Json{{"kinds", Json({"cursor"})}}), 0u);

  const CommandSpec& command = *find_command("external_sessions_list");
  // One unknown kind refuses the whole list, although "codex" beside it is valid.
  auto refused = decode_command_args(command, Json{{"kinds", Json({"codex", "vscode"})}});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("unknown variant `vscode`"), std::string::npos) << refused.error();
  EXPECT_FALSE(call("external_sessions_list", Json{{"kinds", Json({"vscode"})}}));
}

TEST_F(ExternalCommandsTest, ReadAndContinue) {
  write_file(codex_file(1), kCodexTurn);
  const std::string path = codex_file(1).string();
  auto preview = call("external_session_read", Json{{"kind", "codex"}, {"path", path}});
  ASSERT_TRUE(preview) << preview.error();
  EXPECT_EQ((*preview)["summary"]["title"], "hi there");
  EXPECT_FALSE((*preview)["truncated"]);

  // The file is a real Codex transcript, but the path is checked against the kind given, and it is
  // not a Cursor one.
  auto wrong_kind = call("external_session_continue", Json{{"kind", "cursor"}, {"path", path}});
  ASSERT_FALSE(wrong_kind);
  EXPECT_EQ(wrong_kind.error(), "path is not an external transcript");
  // The missing path is refused while the arguments are decoded.
  EXPECT_FALSE(decode_command_args(*find_command("external_session_read"), Json{{"kind", "codex"}}));

  auto meta = call("external_session_continue", Json{{"kind", "codex"}, {"path", path}, {"projectId", "p1"}});
  ASSERT_TRUE(meta) << meta.error();
  EXPECT_EQ((*meta)["projectId"], "p1");
  // The new session's title is the client's name followed by the title of the transcript.
  EXPECT_EQ((*meta)["title"], "Codex \u00B7 hi there");
}

}  // namespace
}  // namespace morvet
