// Other clients' transcripts: per-client parsing, titles, folder-name decoding, the path guard,
// preview and continuing a transcript as a session.
#include <gtest/gtest.h>

#include "cli_sessions/external_transcripts.hpp"
#include "core/text_util.hpp"
#include "stores/message_journal.hpp"
#include "stores/sessions_index.hpp"
#include "support/temp_home.hpp"

namespace morvet {
namespace {

using namespace morvet::test;
using ExtMsgs = std::vector<TranscriptMessage>;
using K = ExternalSessionKind;

// Checks the reading of other clients' transcripts from single lines up to a saved chat. Tables of
// text and expected messages cover the three parsers, and further tests cover titles and working
// directories. The tests with a fixture home then go through the path guard, which both the
// preview and the continuing of a transcript must pass before a file is used.
struct ParseCase {
  const char* name;
  std::string text;
  ExtMsgs want;
};

void expect_parses(K kind, const std::vector<ParseCase>& cases) {
  // The client id and the case name are printed on failure, since the table has no other way to
  // show which text went wrong.
  for (const ParseCase& c : cases) {
    EXPECT_EQ(parse_external_transcript(kind, c.text), c.want) << external_kind_id(kind) << ": " << c.name;
  }
}

TEST(ExternalParse, Cursor) {
  // The query tags are stripped from a text block but kept in a plain string. A tool use without a
  // name becomes "[tool: ?]", and a tool result adds nothing, so a line holding only results gives
  // no message. Bad JSON, arrays and blank lines are skipped one by one, and Windows line ends are
  // accepted.
  expect_parses(K::Cursor, {
      {"string content, role copied", R"({"role":"system","message":{"content":"  rules  "}})", {{"system", "rules"}}},
      {"blocks joined",
       R"({"role":"user","message":{"content":[{"type":"text","text":"<user_query> fix it </user_query>"},{"type":"tool_use"},{"type":"tool_result","text":"x"}]}})",
       {{"user", "fix it\n[tool: ?]"}}},
      {"no role", R"({"message":{"content":"x"}})", {}},
      {"message not an object", R"({"role":"user","message":"x"})", {}},
      {"no content", R"({"role":"user","message":{}})", {}},
      {"tags kept in a plain string", R"({"role":"user","message":{"content":"<user_query>a</user_query>"}})",
       {{"user", "<user_query>a</user_query>"}}},
      {"bad lines skipped", "not json\r\n[1]\n\n{\"role\":\"user\",\"message\":{\"content\":\"ok\"}}\r\n", {{"user", "ok"}}},
  });
}

TEST(ExternalParse, ClaudeCode) {
  // The line's type decides whether it counts: a "summary" line is ignored even though its message
  // has the user role. An array without usable blocks gives no message instead of an empty one.
  expect_parses(K::ClaudeCode, {
      {"role from message", R"({"type":"user","message":{"role":"user","content":"hi"}})", {{"user", "hi"}}},
      {"role from type", R"({"type":"assistant","message":{"content":[{"type":"text","text":"done"}]}})",
       {{"assistant", "done"}}},
      {"summary ignored", R"({"type":"summary","message":{"role":"user","content":"x"}})", {}},
      {"only tool results",
       R"({"type":"user","message":{"role":"user","content":[{"type":"tool_result","content":"r"}]}})", {}},
      {"empty array", R"({"type":"user","message":{"role":"user","content":[]}})", {}},
      {"result and text",
       R"({"type":"user","message":{"role":"user","content":[{"type":"tool_result"},{"type":"text","text":"t"}]}})",
       {{"user", "t"}}},
      {"tool use named", R"({"type":"assistant","message":{"content":[{"type":"tool_use","name":"Bash"}]}})",
       {{"assistant", "[tool: Bash]"}}},
  });
}

TEST(ExternalParse, Codex) {
  // This user text appears here with spaces around it and again below as a response item. Both
  // trim to "hi", so directly after each other they become one message.
  const std::string ev = R"({"type":"event_msg","payload":{"type":"user_message","message":"  hi  "}})";
  const std::string item_user =
      R"({"type":"response_item","payload":{"type":"message","role":"user","content":[{"type":"input_text","text":"hi"}]}})";
  const std::string item_asst =
      R"({"type":"response_item","payload":{"type":"message","role":"assistant","content":[{"type":"output_text","text":"yo"}]}})";
  // Only a repeat right after its twin is dropped. With an assistant message between them the same
  // words count as a new turn, giving three messages.
  expect_parses(K::Codex, {
      {"event then repeat collapses", ev + "\n" + item_user, {{"user", "hi"}}},
      {"repeat after assistant kept", ev + "\n" + item_asst + "\n" + item_user,
       {{"user", "hi"}, {"assistant", "yo"}, {"user", "hi"}}},
      {"function call without name", R"({"type":"response_item","payload":{"type":"function_call"}})",
       {{"assistant", "[tool: ?]"}}},
      {"system role skipped",
       R"({"type":"response_item","payload":{"type":"message","role":"system","content":"x"}})", {}},
      {"other event", R"({"type":"event_msg","payload":{"type":"agent_message","message":"x"}})", {}},
      {"session meta", R"({"type":"session_meta","payload":{"cwd":"/w"}})", {}},
  });
}

TEST(ExternalTitle, Rules) {
  const std::string l81(81, 'x');
  struct Case {
    const char* name;
    ExtMsgs msgs;
    std::string want;
  } cases[] = {
      {"tool message passed over", {{"user", "[tool: Bash]"}, {"user", "\n  real title \nmore"}}, "real title"},
      {"81 characters cut", {{"user", l81}}, std::string(80, 'x') + "…"},
      {"no user", {{"assistant", "a"}}, "Untitled"},
      {"role case counts", {{"User", "a"}}, "Untitled"},
      {"short content qualifies", {{"user", "[to"}}, "[to"},
  };
  for (const Case& c : cases) EXPECT_EQ(derive_transcript_title(c.msgs), c.want) << c.name;
}

TEST(ExternalCwd, FromHeads) {
  // Unreadable lines and lines without a cwd are passed over, and the first one found wins, so /b
  // is not reached. A cwd that is not a string does not count.
  EXPECT_EQ(claude_transcript_cwd("x\n{\"type\":\"user\"}\n{\"cwd\":\"/a\"}\n{\"cwd\":\"/b\"}"), "/a");
  EXPECT_EQ(claude_transcript_cwd("{\"cwd\":1}"), std::nullopt);
  // For Codex the cwd counts only inside a session_meta payload. The first such line has none, so
  // the search goes on to the second; a cwd at the top level is ignored.
  EXPECT_EQ(codex_transcript_cwd("{\"type\":\"session_meta\",\"payload\":{}}\n"
                                 "{\"type\":\"session_meta\",\"payload\":{\"cwd\":\"/w\"}}"),
            "/w");
  EXPECT_EQ(codex_transcript_cwd("{\"cwd\":\"/w\"}"), std::nullopt);
  // Every dash becomes a slash, so a folder really named "my-app" comes out as "my/app". Resolving
  // the result against the disk, tested below, repairs that. A leading dot or a name without a
  // dash gives no path.
  EXPECT_EQ(decode_project_folder_name("Users-dev-my-app"), "/Users/dev/my/app");
  EXPECT_EQ(decode_project_folder_name(".hidden-x"), std::nullopt);
  EXPECT_EQ(decode_project_folder_name("plain"), std::nullopt);
  EXPECT_EQ(decode_project_folder_name(""), std::nullopt);
}

class ExternalHomeTest : public HomeTest {
 protected:
  fs::path home() { return home_.home(); }
  fs::path claude_file(const std::string& project, const std::string& name, const std::string& text) {
    const fs::path p = home() / ".claude" / "projects" / project / name;
    write_file(p, text);
    return p;
  }
};

TEST_F(ExternalHomeTest, ResolveDashPath) {
  const std::string base = path_text(home());
  fs::create_directories(home() / "Users" / "dev");
  // When no folder on disk fits, the path comes back as it was given and not as an error.
  EXPECT_EQ(resolve_dash_path(base + "/Users/dev/my/app"), base + "/Users/dev/my/app");  // nothing fits
  fs::create_directories(home() / "Users" / "dev" / "my-app");
  // "my/app" does not exist but "my-app" does, so the two parts are joined again with a dash.
  EXPECT_EQ(resolve_dash_path(base + "/Users/dev/my/app"), base + "/Users/dev/my-app");
  fs::create_directories(home() / "Users" / "dev" / "my" / "app");
  EXPECT_EQ(resolve_dash_path(base + "/Users/dev/my/app"), base + "/Users/dev/my/app");  // exists as given
}

TEST_F(ExternalHomeTest, PathGuard) {
  const std::string line = R"({"type":"user","message":{"role":"user","content":"hi"}})";
  const fs::path inside = claude_file("-w", "a.jsonl", line);
  // "projects-old" begins with the same letters as "projects", so comparing the paths as plain
  // text would let it through.
  const fs::path sibling = home() / ".claude" / "projects-old" / "-w" / "a.jsonl";
  write_file(sibling, line);
  const fs::path outside = home() / "elsewhere.jsonl";
  write_file(outside, line);
  // The link lies inside the allowed folder but its target does not, so the check has to follow
  // links before it compares.
  fs::create_symlink(outside, home() / ".claude" / "projects" / "-w" / "link.jsonl");

  EXPECT_TRUE(is_external_transcript_path(K::ClaudeCode, path_text(inside)));
  // The projects folder itself passes the guard, which looks at where a path is and not at whether
  // it is a file.
  EXPECT_TRUE(is_external_transcript_path(K::ClaudeCode, path_text(home() / ".claude" / "projects")));
  // The guard is tied to the client: a Claude Code file is refused when it is asked for as a
  // Cursor one.
  EXPECT_FALSE(is_external_transcript_path(K::Cursor, path_text(inside)));
  for (const fs::path& bad : {sibling, home() / ".claude" / "projects" / "-w" / "link.jsonl",
                              home() / ".claude" / "projects" / "-w" / "missing.jsonl"}) {
    EXPECT_FALSE(is_external_transcript_path(K::ClaudeCode, path_text(bad))) << bad;
    // Preview and continue give the same refusal, also for a missing file, so the message does not
    // tell a missing file from a forbidden one.
    EXPECT_EQ(read_external_session(K::ClaudeCode, path_text(bad), std::nullopt).error(),
              "path is not an external transcript");
    EXPECT_EQ(continue_external_session(K::ClaudeCode, path_text(bad), std::nullopt).error(),
              "path is not an external transcript");
  }
  EXPECT_TRUE(load_sessions_index().empty());
}

TEST_F(ExternalHomeTest, PreviewBudgetAndCounts) {
  // The second line says role "tool" but type "assistant", and the excerpt labels it Assistant.
  // Only the last extension is dropped from the name, so the id is "abc.def".
  const fs::path p = claude_file(
      "-w", "abc.def.jsonl",
      "{\"cwd\":\"/proj\",\"type\":\"user\",\"message\":{\"role\":\"user\",\"content\":\"hi\"}}\n"
      "{\"type\":\"assistant\",\"message\":{\"role\":\"tool\",\"content\":\"hello\"}}\n");
  auto pv = read_external_session(K::ClaudeCode, path_text(p), std::nullopt);
  ASSERT_TRUE(pv.has_value()) << pv.error();
  EXPECT_EQ(pv->excerpt, "User: hi\n\nAssistant: hello");
  // "User: hi" has 8 characters, the blank line between turns 2, and "Assistant: hello" 16.
  EXPECT_EQ(utf8_char_count(pv->excerpt), 26u);
  // The total is two more than the excerpt, because it counts the separator after the last turn as
  // well, while the excerpt ends without it.
  EXPECT_EQ(pv->totalChars, 28u);
  EXPECT_FALSE(pv->truncated);
  EXPECT_EQ(pv->summary.id, "abc.def");
  EXPECT_EQ(pv->summary.cwd, "/proj");
  EXPECT_EQ(pv->summary.userTurns, 1u);
  EXPECT_EQ(pv->summary.title, "hi");
  EXPECT_GT(pv->summary.updatedAtMs, 0u);
  Json j = *pv;
  // In JSON the client is written as its id text, not as a number.
  EXPECT_EQ(j["summary"]["kind"], "claude_code");

  // Budget 200 whatever smaller value is asked; exactly the budget is not cut, one more is.
  const std::string body(200 - 6, 'a');  // "User: " + body = 200 characters
  const fs::path exact = claude_file("-w", "exact.jsonl",
                                     "{\"type\":\"user\",\"message\":{\"content\":\"" + body + "\"}}");
  // The caller asks for 50, but the budget does not go below 200, so these 200 characters fit
  // whole.
  auto e = read_external_session(K::ClaudeCode, path_text(exact), 50);
  ASSERT_TRUE(e.has_value());
  EXPECT_FALSE(e->truncated);
  // The accented letter takes two bytes but counts as one character, making 201. It is cut, and
  // the excerpt keeps the first 200 characters before the line break and the ellipsis.
  const fs::path over = claude_file("-w", "over.jsonl",
                                    "{\"type\":\"user\",\"message\":{\"content\":\"" + body + "é\"}}");
  auto o = read_external_session(K::ClaudeCode, path_text(over), 50);
  ASSERT_TRUE(o.has_value());
  EXPECT_TRUE(o->truncated);
  EXPECT_EQ(o->excerpt, "User: " + body + "\n…");

  const fs::path empty = claude_file("-w", "empty.jsonl", "nothing\n");
  // The file passes the path guard but holds no turn, which is a different error from a refused
  // path.
  EXPECT_EQ(read_external_session(K::ClaudeCode, path_text(empty), std::nullopt).error(),
            "transcript has no readable turns");
}

TEST_F(ExternalHomeTest, CursorCwdFromProjectFolder) {
  fs::create_directories(home() / "srv" / "my-app");
  // Cursor's folder name has no leading dash, so the first slash is removed before the others are
  // replaced.
  std::string encoded = path_text(home() / "srv" / "my-app").substr(1);
  for (char& c : encoded) c = c == '/' ? '-' : c;
  const fs::path t = home() / ".cursor" / "projects" / encoded / "agent-transcripts" / "t1" / "t1.jsonl";
  write_file(t, R"({"role":"user","message":{"content":"go"}})");
  auto pv = read_external_session(K::Cursor, path_text(t), std::nullopt);
  ASSERT_TRUE(pv.has_value()) << pv.error();
  // The dash in "my-app" survives only because the decoded path is matched against the folder
  // created above.
  EXPECT_EQ(pv->summary.cwd, path_text(home() / "srv" / "my-app"));
  EXPECT_EQ(pv->summary.id, "t1");
}

TEST_F(ExternalHomeTest, ContinueCreatesSession) {
  const fs::path p = claude_file("-w", "s.jsonl",
                                 "{\"type\":\"user\",\"message\":{\"content\":\"Fix the flaky login test\"}}\n"
                                 "{\"type\":\"assistant\",\"message\":{\"content\":\"done\"}}\n");
  auto meta = continue_external_session(K::ClaudeCode, path_text(p), std::nullopt);
  ASSERT_TRUE(meta.has_value()) << meta.error();
  // The title joins the client's label and the derived title, so the chat shows where it came
  // from.
  EXPECT_EQ(meta->title, "Claude Code · Fix the flaky login test");
  const auto msgs = load_messages(meta->id);
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[1].content, "done");

  const fs::path junk = claude_file("-w", "junk.jsonl", "{\n[\n");
  // Continuing words this error differently from the preview. The index still holds one session,
  // the one created above, so a failed attempt leaves no empty chat behind.
  EXPECT_EQ(continue_external_session(K::ClaudeCode, path_text(junk), std::nullopt).error(), "empty transcript");
  EXPECT_EQ(load_sessions_index().size(), 1u);
}

TEST(ExternalKinds, Identifiers) {
  // Turning each kind into its id and back must give the same kind. "claude" alone is refused,
  // because the id is "claude_code" and no short form is accepted for it.
  for (K k : kExternalSessionKinds) EXPECT_EQ(parse_external_kind(external_kind_id(k)), k);
  EXPECT_EQ(parse_external_kind("claude"), std::nullopt);
  EXPECT_EQ(external_kind_label(K::ClaudeCode), "Claude Code");
}

}  // namespace
}  // namespace morvet
