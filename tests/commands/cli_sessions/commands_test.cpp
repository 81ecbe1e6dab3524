// The command bodies: agent CLI session listing, find, continue, import, search; fork and transcript
// import; the reconcile step of the session messages command.
#include <gtest/gtest.h>

#include "cli_sessions/cli_store_fixture.hpp"
#include "commands/app_context.hpp"
#include "commands/cli_sessions.hpp"
#include "commands/sessions.hpp"
#include "platform/shell.hpp"
#include "stores/message_journal.hpp"
#include "stores/settings.hpp"

namespace morvet {
namespace {

using namespace morvet::test;

// Calls the session commands by name, as a client would, against a temporary home that holds a
// fake CLI store. Both command groups are bound into one table, and the calls of a test share one
// app context. Most tests add CLI sessions or app sessions first, run a command, then check its
// JSON reply and often the session index or the stored messages. Imported sessions stay linked to
// their agent session id, which is what makes a repeated import or continue return the same
// session.
class CliCommandsTest : public CliStoreTest {
 protected:
  CliCommandsTest() {
    bind_cli_sessions_commands(bodies_);
    bind_session_commands(bodies_);
    app_.sessions = std::make_shared<SessionManager>();
  }
  Result<Json> call(const std::string& name, const Json& args = Json::object()) {
    const CommandBody* body = bodies_.find(name);
    EXPECT_NE(body, nullptr) << name;
    return (*body)(app_, args, Invocation{});
  }
  CommandBodies bodies_;
  AppContext app_;
};

TEST_F(CliCommandsTest, ListFindAndContinue) {
  auto empty = call("cli_sessions_list");
  ASSERT_TRUE(empty.has_value());
  // Comparing the dumped text tells an empty array from null, which is what the two commands below
  // answer when there is nothing to find.
  EXPECT_EQ(empty->dump(), "[]");
  auto none = call("cli_session_find_latest_for_cwd", {{"projectPath", "/work/app"}});
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->is_null());
  auto cont_none = call("cli_session_continue_cwd", {{"projectPath", "/work/app"}});
  ASSERT_TRUE(cont_none.has_value());
  EXPECT_TRUE(cont_none->is_null());

  add_cli_session("/work/app", "agent-c", summary("Continue me", "2025-06-01"), {user("hi"), assistant("hello")});
  auto listed = call("cli_sessions_list");
  ASSERT_EQ(listed->size(), 1u);
  // The key is left out while no app session is linked to the CLI session; it appears at the end
  // of this test, after the continue.
  EXPECT_FALSE((*listed)[0].contains("appSessionId"));

  auto latest = call("cli_session_find_latest_for_cwd", {{"projectPath", "/work/app"}});
  ASSERT_TRUE(latest.has_value());
  EXPECT_EQ((*latest)["agentSessionId"], "agent-c");

  // The first continue imports the session: both messages reach the journal and the project is
  // set.
  auto first = call("cli_session_continue_cwd", {{"projectPath", "/work/app"}, {"projectId", "p-1"}});
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ((*first)["agentSessionId"], "agent-c");
  EXPECT_EQ((*first)["projectId"], "p-1");
  EXPECT_EQ(load_messages((*first)["id"].get<std::string>()).size(), 2u);
  // The second continue finds the session already linked to agent-c, so the id is the same and the
  // index still has one entry.
  auto second = call("cli_session_continue_cwd", {{"projectPath", "/work/app"}});
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ((*second)["id"], (*first)["id"]);
  EXPECT_EQ(load_sessions_index().size(), 1u);

  listed = call("cli_sessions_list");
  EXPECT_EQ((*listed)[0]["appSessionId"], (*first)["id"]);
}

TEST_F(CliCommandsTest, ImportWithDirAndEmptyDir) {
  const fs::path dir = add_cli_session("/a", "agent-i", summary("t", "u"), {user("hi")});
  // The id exists, but a given directory outside the sessions folder is refused and does not fall
  // back to a search by id.
  auto bad = call("cli_session_import", {{"agentSessionId", "agent-i"}, {"dir", "/etc"}});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), "path not allowed: outside MORVET_HOME/sessions or id mismatch");

  // An empty dir counts as not given, so the session is searched for by its id.
  auto by_search = call("cli_session_import", {{"agentSessionId", "agent-i"}, {"dir", ""}});
  ASSERT_TRUE(by_search.has_value()) << by_search.error();
  // Naming the directory of a session that was already imported returns that session and makes no
  // second one.
  auto again = call("cli_session_import", {{"agentSessionId", "agent-i"}, {"dir", dir.string()}});
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ((*again)["id"], (*by_search)["id"]);

  auto missing = call("cli_session_import", {{"agentSessionId", "nope"}});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "CLI session dir not found for nope");
}

TEST_F(CliCommandsTest, ImportAllReplyIsAnArray) {
  add_cli_session("/a", "x1", summary("t", "1"), {user("hi")});
  add_cli_session("/a", "x2", summary("t", "2"), {user("hi")});
  // With room for one, x2 is taken although x1 was added first: its summary has the later update
  // value.
  auto r = call("cli_sessions_import_all", {{"limit", 1}});
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0]["agentSessionId"], "x2");
}

TEST_F(CliCommandsTest, SearchUsesTheConfiguredCli) {
  // This session would match the query too; the result must still hold only what the CLI prints.
  add_cli_session("/a", "s-local", summary("needle", "u"), {user("p")});
  // Blank query: empty array without any CLI.
  auto blank = call("cli_sessions_search", {{"query", "  "}});
  ASSERT_TRUE(blank.has_value());
  EXPECT_EQ(blank->dump(), "[]");

  // The script answers a version query and prints the same single hit for any other call, so the
  // id "from-cli" proves that it was run.
  const fs::path cli = home_.add_program("morvet",
                                         "if [ \"$1\" = --version ]; then echo 'morvet 11.0.0'; exit 0; fi\n"
                                         "echo '[{\"id\":\"from-cli\"}]'\n");
  // Loading before saving keeps the other settings; only the path to the CLI changes.
  AppSettings s = load_settings();
  s.manualCliPath = cli.string();
  ASSERT_TRUE(save_settings(s).has_value());
  auto hits = call("cli_sessions_search", {{"query", "needle"}, {"limit", 3}});
  ASSERT_TRUE(hits.has_value()) << hits.error();
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ((*hits)[0]["agentSessionId"], "from-cli");
  EXPECT_EQ((*hits)[0]["source"], "cli");
}

TEST_F(CliCommandsTest, ForkCommand) {
  auto src = create_session_record(std::string("proj"), std::string("Fix build"), false);
  ASSERT_TRUE(src.has_value());
  // The padding is there to show that a fork trims the agent session id it takes over.
  src->agentSessionId = " agent-src ";
  src->modelId = "m";
  ASSERT_TRUE(upsert_session_meta(*src).has_value());
  ChatMessageStored a{"a", "user", "one"}, b{"b", "assistant", "r1"}, c{"c", "user", "two"};
  ASSERT_TRUE(save_messages(src->id, {a, b, c}).has_value());

  // The index counts user prompts from 0. Prompt 0 is row a, so a and its answer b are copied, and
  // the next prompt c is cut off.
  auto fork = call("session_fork", {{"sourceId", src->id}, {"throughUserPromptIndex", 0}, {"forkAgentSession", true}});
  ASSERT_TRUE(fork.has_value()) << fork.error();
  EXPECT_EQ((*fork)["title"], "Fork of Fix build");
  EXPECT_EQ((*fork)["agentSessionId"], "agent-src");
  EXPECT_EQ((*fork)["forkAgentSession"], true);
  EXPECT_EQ((*fork)["modelId"], "m");
  const std::string id = (*fork)["id"];
  const auto rows = load_messages(id);
  ASSERT_EQ(rows.size(), 2u);
  // Copied messages get new ids made from the first eight characters of the new session's id and
  // the row number, so they do not share ids with the source.
  EXPECT_EQ(rows[1].id, "fork-" + id.substr(0, 8) + "-1");

  // Forking a fork does not stack the prefix, and without the request the forkAgentSession key is
  // left out.
  auto fork2 = call("session_fork", {{"sourceId", id}});
  ASSERT_TRUE(fork2.has_value());
  EXPECT_EQ((*fork2)["title"], "Fork of Fix build");
  EXPECT_FALSE(fork2->contains("forkAgentSession"));

  // Asking for the agent session of a source that has none gives a fresh agent session.
  auto plain = create_session_record(std::nullopt, std::string("  "), false);
  ASSERT_TRUE(plain.has_value());
  auto fresh = call("session_fork", {{"sourceId", plain->id}, {"forkAgentSession", true}, {"title", " Mine "}});
  ASSERT_TRUE(fresh.has_value());
  EXPECT_TRUE((*fresh)["agentSessionId"].is_null());
  EXPECT_FALSE(fresh->contains("forkAgentSession"));
  EXPECT_EQ((*fresh)["title"], "Mine");
  auto untitled = call("session_fork", {{"sourceId", plain->id}});
  EXPECT_EQ((*untitled)["title"], "Fork of chat");

  auto missing = call("session_fork", {{"sourceId", "nope"}});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "session not found: nope");
  // The source has two user prompts, with indexes 0 and 1, so 5 is refused instead of being cut to
  // the last one.
  auto range = call("session_fork", {{"sourceId", src->id}, {"throughUserPromptIndex", 5}});
  ASSERT_FALSE(range.has_value());
  EXPECT_EQ(range.error(), "user prompt index out of range: 5");
}

TEST_F(CliCommandsTest, TranscriptCommands) {
  // With no title given, the first user text, "q", becomes the title.
  auto pasted = call("session_import_transcript", {{"text", "## User\nq\n## Assistant\nr"}, {"projectId", "p"}});
  ASSERT_TRUE(pasted.has_value()) << pasted.error();
  EXPECT_EQ((*pasted)["title"], "q");
  EXPECT_EQ((*pasted)["projectId"], "p");
  auto blank = call("session_import_transcript", {{"text", " \n "}});
  ASSERT_FALSE(blank.has_value());
  EXPECT_EQ(blank.error(), "empty transcript");

  // No shell, or a cancelled dialog: null.
  auto no_shell = call("session_import_transcript_file");
  ASSERT_TRUE(no_shell.has_value());
  EXPECT_TRUE(no_shell->is_null());
  // A shell with no queued answer acts like a user who closes the dialog.
  app_.shell = std::make_shared<platform::Shell>(home_.root() / "shell");
  auto cancelled = call("session_import_transcript_file");
  ASSERT_TRUE(cancelled.has_value());
  EXPECT_TRUE(cancelled->is_null());

  const fs::path file = home_.root() / "talk.json";
  write_file(file, R"([{"role":"user","content":"from file"}])");
  // The answer must be queued before the command runs, since the command opens the dialog itself.
  app_.shell->queue_dialog_answer(std::vector<std::string>{file.string()});
  auto picked = call("session_import_transcript_file", {{"projectId", "p2"}});
  ASSERT_TRUE(picked.has_value()) << picked.error();
  // For a picked file the title is the file name without its extension, not the first user text.
  EXPECT_EQ((*picked)["title"], "talk");
  EXPECT_EQ((*picked)["projectId"], "p2");
  EXPECT_EQ(app_.shell->operations().back(),
            "dialog.file Import conversation / 导入对话 | Transcript: md,txt,json,markdown");
}

TEST_F(CliCommandsTest, SessionMessagesReconcilesOnlyOnRequest) {
  add_cli_session("/a", "agent-m", summary("t", "u"), {user("q"), assistant("reply from cli")});
  // The linked app session has no messages of its own, so whatever is listed later comes from the
  // CLI store.
  const std::string s = add_linked_session(std::string("agent-m"));
  auto plain = call("session_messages", {{"id", s}});
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->dump(), "[]");
  auto off = call("session_messages", {{"id", s}, {"reconcile", false}});
  EXPECT_EQ(off->dump(), "[]");
  // Only this call looks at the CLI's copy; absent and false both leave the empty journal as it
  // is.
  auto on = call("session_messages", {{"id", s}, {"reconcile", true}});
  ASSERT_TRUE(on.has_value());
  // The CLI session has a question and an answer, but only the assistant's reply is taken over.
  ASSERT_EQ(on->size(), 1u);
  EXPECT_EQ((*on)[0]["content"], "reply from cli");
  EXPECT_TRUE((*on)[0]["thought"].is_null());
}

}  // namespace
}  // namespace morvet
