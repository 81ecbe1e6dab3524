// Rebuilding a session journal from the agent CLI's record: assistant text, tool steps, attachments.
#include <gtest/gtest.h>

#include <chrono>

#include "cli_sessions/reconcile.hpp"
#include "cli_sessions/cli_store_fixture.hpp"
#include "stores/message_journal.hpp"
#include "core/time_format.hpp"

namespace morvet {
namespace {

using namespace morvet::test;

// Rebuilds session journals from planted CLI files and checks which rows are added, extended,
// filled in or left alone. A test writes the CLI's side with session_with, usually saves a
// starting journal with save_messages, calls run, and compares the count of changed rows and the
// reloaded journal. The pieces share one fixed agent id, so a test has one CLI folder at a time,
// and those that loop clear the store between rounds. Several tests run the merge twice or around
// other writes, since a merge has to be repeatable and must keep rows it did not make.
ChatMessageStored row(const std::string& id, const std::string& role, const std::string& content) {
  ChatMessageStored m;
  m.id = id;
  m.role = role;
  m.content = content;
  m.createdAt = utc_now();
  return m;
}

// One history line holding a tool's output. The id joins it to the call that names the tool, and
// the journal row it produces is called "tool-" plus that id.
std::string tool_result(const std::string& id, const std::string& text) {
  return Json({{"type", "tool_result"}, {"tool_call_id", id}, {"content", text}}).dump();
}

// Wraps the update the way a line of updates.jsonl carries it, under params and then update.
std::string tool_call_update(const Json& update) { return Json({{"params", {{"update", update}}}}).dump(); }

// session_with writes the CLI files and returns the id of a workbench session linked to them; run
// merges those files into that session's journal and returns the number of rows changed.
class ReconcileTest : public CliStoreTest {
 protected:
  // A workbench session linked to a CLI session folder with the given files.
  std::string session_with(const std::vector<std::string>& history, const std::vector<std::string>& updates = {},
                           const std::vector<std::string>& events = {}) {
    dir_ = add_cli_session("/proj", "agent-r", summary("t", "u"), history);
    auto write_lines = [&](const char* name, const std::vector<std::string>& lines) {
      // An empty list leaves the file out altogether, so a test that passes no updates or events
      // covers the case of a missing file.
      if (lines.empty()) return;
      std::string text;
      for (const auto& l : lines) text += l + "\n";
      write_file(dir_ / name, text);
    };
    write_lines("updates.jsonl", updates);
    write_lines("events.jsonl", events);
    return add_linked_session(std::string("agent-r"));
  }
  Result<uint32_t> run(const std::string& session) {
    return reconcile_journal_from_cli_session(ChatJournalDoor{}, session, "agent-r", std::string("/proj"), kMode);
  }
  // Set by session_with, so a test can damage or replace the files afterwards.
  fs::path dir_;
};

// The user's prompt is in the history but is not copied into the empty journal: three history
// lines give two rows.
TEST_F(ReconcileTest, EmptyJournalGetsReplyAndToolStep) {
  const std::string s = session_with({user("do it"), assistant("R"), tool_result("T", "line one\nline two")},
                                     {tool_call_update({{"sessionUpdate", "tool_call"}, {"toolCallId", "T"}, {"title", "N"}})});
  auto n = run(s);
  ASSERT_TRUE(n.has_value()) << n.error();
  EXPECT_EQ(*n, 2u);
  const auto rows = load_messages(s);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].role, "assistant");
  EXPECT_EQ(rows[0].content, "R");
  EXPECT_EQ(rows[1].id, "tool-T");
  EXPECT_EQ(rows[1].role, "tool");
  EXPECT_EQ(rows[1].marker, std::optional<std::string>("tool_step"));
  // The layout is the marker, the state, the tool name and the title, parted by bars, then the
  // result on the lines below. The update gives just a title, so "N" serves as both name and
  // title.
  EXPECT_EQ(rows[1].content, "tool_step|completed|N|N\nline one\nline two");
  EXPECT_EQ(rows[1].createdAt - rows[0].createdAt, std::chrono::milliseconds(1));

  // Unchanged files: nothing to do, the file is not rewritten.
  const std::string before = read_file(*messages_path(s));
  auto again = run(s);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, 0u);
  // The same files a second time must match the rows made by the first run; otherwise each merge
  // would add them again.
  EXPECT_EQ(read_file(*messages_path(s)), before);
}

// Three outcomes are possible for a reply. A row that equals it or begins with it means it is
// present; a row that is a shorter beginning of it is extended; otherwise a new row is added.
// Matching anywhere inside a row would lose short replies: "ok" would vanish into "all ok".
TEST_F(ReconcileTest, AssistantMatching) {
  struct Case {
    std::vector<ChatMessageStored> journal;
    std::string reply;
    uint32_t changed;
    std::vector<std::string> contents;  // the assistant contents afterwards
  };
  auto err = [](std::string c) {
    auto m = row("e", "assistant", c);
    // An error row with the very same text must not count as the reply, so the case expects a
    // second row.
    m.isError = true;
    return m;
  };
  const std::vector<Case> cases = {
      // A strict beginning is extended in place.
      {{row("a1", "assistant", "Hello")}, "Hello world", 1, {"Hello world"}},
      // Present only as an equal reply or one beginning with it; text inside another reply is not it.
      {{row("a1", "assistant", "xx Hello world yy")}, "Hello world", 1, {"xx Hello world yy", "Hello world"}},
      {{row("a1", "assistant", "all ok")}, "ok", 1, {"all ok", "ok"}},
      {{row("a1", "assistant", "Hello world, and more")}, "Hello world", 0, {"Hello world, and more"}},
      {{row("a1", "assistant", "ok")}, "ok", 0, {"ok"}},
      // An error row is never matched.
      {{err("Hello world")}, "Hello world", 1, {"Hello world", "Hello world"}},
      // Two candidates: the longer is extended; equal lengths: the first.
      {{row("a1", "assistant", "He"), row("a2", "assistant", "Hell")}, "Hello", 1, {"He", "Hello"}},
      {{row("a1", "assistant", "Hel"), row("a2", "assistant", "Hel")}, "Hello", 1, {"Hello", "Hel"}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    // Each round needs a store that holds just its own reply, as the folder name is the same every
    // time.
    fs::remove_all(sessions_root());
    const std::string s = session_with({assistant(cases[i].reply)});
    ASSERT_TRUE(save_messages(s, cases[i].journal).has_value());
    auto n = run(s);
    ASSERT_TRUE(n.has_value()) << n.error();
    EXPECT_EQ(*n, cases[i].changed) << i;
    std::vector<std::string> got;
    for (const auto& m : load_messages(s))
      if (m.role == "assistant") got.push_back(m.content);
    EXPECT_EQ(got, cases[i].contents) << i;
  }
}

// Matching moves forward through the journal. The first "ok" takes a1 and "done" takes a2, so the
// last "ok" is searched for after a2 and finds nothing. A search from the top would match a1 again
// and drop the reply.
TEST_F(ReconcileTest, RepeatedShortRepliesMatchForward) {
  const std::string s = session_with({assistant("ok"), assistant("done"), assistant("ok")});
  ASSERT_TRUE(save_messages(s, {row("a1", "assistant", "ok"), row("a2", "assistant", "done")}).has_value());
  auto n = run(s);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 1u);  // the second "ok" comes after "done", so it is a reply of its own
  std::vector<std::string> got;
  for (const auto& m : load_messages(s)) got.push_back(m.content);
  EXPECT_EQ(got, (std::vector<std::string>{"ok", "done", "ok"}));
  // The added row now matches the third reply, so the merge settles after one run.
  EXPECT_EQ(*run(s), 0u);
}

TEST_F(ReconcileTest, MergeDuringAStreamingTurnLosesNoRow) {
  const std::string s = session_with({user("go"), tool_result("T", "listing of files")});
  ASSERT_TRUE(save_messages(s, {row("u1", "user", "go")}).has_value());
  // The live turn writes its growing answer, the merge lands, then the turn writes again.
  ChatMessageStored live = row("live", "assistant", "part");
  // The returned mark is handed back with the next write of the same growing row. Here it is taken
  // before the merge and used after it.
  auto mark = upsert_growing_message(s, live, std::nullopt);
  ASSERT_TRUE(mark.has_value());
  LogCapture logs;
  auto n = run(s);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 1u);
  EXPECT_TRUE(logs.contains("reconciled App journal from agent chat_history"));
  live.content = "partial answer";
  // The mark predates the merge's change to the journal. The write must still update the row
  // "live" and keep tool-T, neither cutting off the added row nor adding a second "live".
  ASSERT_TRUE(upsert_growing_message(s, live, *mark).has_value());
  std::vector<std::string> ids;
  for (const auto& m : load_messages(s)) ids.push_back(m.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"u1", "live", "tool-T"}));
  EXPECT_EQ(load_messages(s).at(1).content, "partial answer");
}

// Extending changes the text of the row in place. A replacement with a new id or time would look
// like another message.
TEST_F(ReconcileTest, ExtendedRowKeepsIdAndTime) {
  const std::string s = session_with({assistant("Hello world")});
  const auto original = row("keep-me", "assistant", "Hello");
  ASSERT_TRUE(save_messages(s, {original}).has_value());
  ASSERT_EQ(*run(s), 1u);
  const auto rows = load_messages(s);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].id, "keep-me");
  EXPECT_EQ(rows[0].createdAt, original.createdAt);
}

// Without a tool name the title comes from the first line of the result. "ok" is too short and
// gives "tool", while the five letters of "fivec" are enough. In the body, a one-digit line number
// with its arrow is removed, in either arrow form; "12 ->" stays. The title is taken before that
// removal, so it still shows the number.
TEST_F(ReconcileTest, ToolStepTitlesAndResults) {
  struct Case {
    std::string result_text;
    std::string content;
  };
  const std::string long_target(450, 'x');
  const Case cases[] = {
      {"ok\nmuch longer second line", "tool_step|completed||tool\nok\nmuch longer second line"},
      {"\n  fivec  \nrest", "tool_step|completed||fivec\nfivec  \nrest"},
      {"1 \xE2\x86\x92 kept text\n2->x\n12 -> two digits\n  3  -> y", "tool_step|completed||1 \xE2\x86\x92 kept text\n kept text\nx\n12 -> two digits\n y"},
  };
  for (const auto& c : cases) {
    fs::remove_all(sessions_root());
    const std::string s = session_with({tool_result("U", c.result_text)});
    ASSERT_TRUE(run(s).has_value());
    const auto rows = load_messages(s);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].content, c.content) << c.result_text;
  }
}

// Ids and names are trimmed, so " A " joins result A and " Read " becomes Read. The 450-character
// path is cut to 400 for the input line. The third result has no id and gives no row.
TEST_F(ReconcileTest, ToolTableFromUpdatesWithMetaAndTarget) {
  const std::string target(450, 'y');
  const std::string s = session_with(
      {tool_result("A", "out"), tool_result("B", std::string(410, 'r')), R"({"type":"tool_result","content":"no id"})"},
      {tool_call_update({{"sessionUpdate", "tool_call"},
                         {"toolCallId", " A "},
                         {"_meta", {{"z.od/tool", {{"name", " Read "}, {"label", "Read file"}}}}},
                         {"rawInput", {{"path", target}}}}),
       tool_call_update({{"sessionUpdate", "tool_call_update"}, {"toolCallId", "B"}, {"title", "ignored"}}),
       tool_call_update({{"sessionUpdate", "tool_call"}, {"toolCallId", "B"}, {"toolName", 5}, {"title", "not used"}})},
      {R"({"type":"tool_started","tool_name":"never read","tool_call_id":"B"})"});
  ASSERT_TRUE(run(s).has_value());
  const auto rows = load_messages(s);
  ASSERT_EQ(rows.size(), 2u);
  // The name and label under _meta become the name and the title; the input line comes before the
  // output.
  EXPECT_EQ(rows[0].content, "tool_step|completed|Read|Read file\ninput:" + std::string(400, 'y') + "\nout");
  // A present but non-string "toolName" gives an empty name and does not fall through to "title".
  EXPECT_EQ(rows[1].content, "tool_step|completed||" + std::string(410, 'r').substr(0, 410) + "\n" + std::string(400, 'r'));
}

// With no updates file the name comes from the events. Both key spellings, tool_name and toolName,
// are read, and the name also serves as the title.
TEST_F(ReconcileTest, EventsFallbackLaterNameWins) {
  const std::string s = session_with(
      {tool_result("E", "res")}, {},
      {R"({"type":"tool_started","tool_name":"first","tool_call_id":"E"})",
       R"({"type":"tool_completed","toolName":"second","toolCallId":"E"})"});
  ASSERT_TRUE(run(s).has_value());
  EXPECT_EQ(load_messages(s).at(0).content, "tool_step|completed|second|second\nres");
}

TEST_F(ReconcileTest, PlaceholderToolStepReplacedAnchorStays) {
  const std::string s = session_with({assistant("A1"), tool_result("P", "first"), tool_result("Q", "second")},
                                     {tool_call_update({{"sessionUpdate", "tool_call"}, {"toolCallId", "P"}, {"title", "Shell"}}),
                                      tool_call_update({{"sessionUpdate", "tool_call"}, {"toolCallId", "Q"}, {"title", "Grep"}})});
  // A step saved without a name or result, and without the marker, which row does not set. The
  // merge has to recognise it by its id and fill in all of these.
  auto placeholder = row("tool-P", "tool", "tool_step|completed||tool");
  ASSERT_TRUE(save_messages(s, {row("u", "user", "q"), row("a", "assistant", "A1"), placeholder, row("z", "user", "later")})
                  .has_value());
  auto n = run(s);
  ASSERT_TRUE(n.has_value());
  // One replaced row and one inserted row.
  EXPECT_EQ(*n, 2u);
  const auto rows = load_messages(s);
  ASSERT_EQ(rows.size(), 5u);
  // The new step goes right after the anchor (the matched assistant row), not after the replaced one.
  EXPECT_EQ(rows[1].id, "a");
  // tool-P keeps its place relative to its old neighbours, and tool-Q is put directly after the
  // anchor, so Q ends up before P although the history has P first.
  EXPECT_EQ(rows[2].id, "tool-Q");
  EXPECT_EQ(rows[2].content, "tool_step|completed|Grep|Grep\nsecond");
  EXPECT_EQ(rows[3].id, "tool-P");
  EXPECT_EQ(rows[3].content, "tool_step|completed|Shell|Shell\nfirst");
  EXPECT_EQ(rows[3].marker, std::optional<std::string>("tool_step"));
  EXPECT_EQ(rows[4].id, "z");
}

// A prompt is split into text and attachment lines, and the text is compared with the user rows.
// The first prompt becomes "X" with two attachments, the repeated path counting once. The second
// is an empty text with one attachment.
TEST_F(ReconcileTest, AttachmentsFilledOncePerPrompt) {
  const std::string s = session_with({user("X\n@/home/dev/a.txt\n@/home/dev/a.txt\n@C:\\x\\b.md"), user("@/only/c.png\n")});
  ASSERT_TRUE(save_messages(s, {row("u1", "user", "X"), row("u2", "user", "X more"), row("u3", "user", "")}).has_value());
  auto n = run(s);
  ASSERT_TRUE(n.has_value());
  const auto rows = load_messages(s);
  ASSERT_TRUE(rows[0].attachments.has_value());
  ASSERT_EQ(rows[0].attachments->size(), 2u);
  EXPECT_EQ((*rows[0].attachments)[0], (MessageAttachmentStored{"/home/dev/a.txt", "a.txt", false}));
  EXPECT_EQ((*rows[0].attachments)[1].path, "C:\\x\\b.md");
  // The first prompt is used up; the second prompt has no text and matches only the empty row.
  EXPECT_FALSE(rows[1].attachments.has_value());
  ASSERT_TRUE(rows[2].attachments.has_value());
  EXPECT_EQ(rows[2].attachments->at(0).path, "/only/c.png");
  EXPECT_EQ(*n, 2u);
}

// A line is an attachment when the path after @ starts with a slash or with a drive letter, colon
// and slash. "@D:x" lacks the slash, and "@rel" and "@ab" are relative, so they stay text.
// Attachment lines are trimmed, whereas "keep " keeps its inner trailing blank; the ends of the
// whole text are trimmed.
TEST(PromptAttachments, Split) {
  auto [text, list] = split_prompt_attachments("  @/a/b/  \nkeep \n@x:/y\n@D:x\n@rel\n@ab\n\n  ");
  EXPECT_EQ(text, "keep \n@D:x\n@rel\n@ab");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].path, "/a/b/");
  EXPECT_EQ(list[0].name, "/a/b/");  // no plain last component
  EXPECT_EQ(list[1].name, "y");
  EXPECT_EQ(normalize_prompt_text("@/p\n  hello  "), "hello");
  EXPECT_TRUE(split_prompt_attachments("").second.empty());
}

// A missing session folder is an error, but a folder whose history yields nothing is a merge with
// no changes. The numeric "type" rules its line out even though the role is "assistant".
TEST_F(ReconcileTest, MissingFolderAndUnusableHistory) {
  auto none = reconcile_journal_from_cli_session(ChatJournalDoor{}, "s", "nope", std::nullopt, kMode);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error(), "CLI session dir not found for nope");

  const std::string s = session_with({R"({"type":5,"role":"assistant","content":"x"})", "garbage"});
  auto n = run(s);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 0u);
  fs::remove(dir_ / "chat_history.jsonl");
  // A directory with the file's name makes reading fail. The merge reports 0 here, where an import
  // of an unreadable history returns an error.
  fs::create_directory(dir_ / "chat_history.jsonl");
  n = run(s);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 0u);
  EXPECT_TRUE(load_messages(s).empty());
}

// This entry point gets just the workbench session id and finds the CLI session through the stored
// link.
TEST_F(ReconcileTest, LinkedSessionIsReconciled) {
  const std::string s = session_with({assistant("from cli")});
  reconcile_linked_session_journal(ChatJournalDoor{}, s);
  EXPECT_EQ(load_messages(s).at(0).content, "from cli");
  // A session without an agent session is left alone.
  const std::string plain = add_linked_session(std::nullopt);
  reconcile_linked_session_journal(ChatJournalDoor{}, plain);
  EXPECT_TRUE(load_messages(plain).empty());
}

}  // namespace
}  // namespace morvet
