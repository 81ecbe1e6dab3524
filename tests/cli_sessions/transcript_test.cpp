// Transcript import: recognising JSON and Markdown-like transcripts and storing them as sessions.
#include <gtest/gtest.h>

#include "stores/message_journal.hpp"
#include "stores/sessions_index.hpp"
#include "support/temp_home.hpp"
#include "cli_sessions/transcript_import.hpp"

namespace morvet {
namespace {

using namespace morvet::test;
using Msgs = std::vector<TranscriptMessage>;

// Feeds transcripts in several shapes to the parser, then stores parsed messages as sessions and
// reads them back through the index and the message journal. Parsing works on plain text and needs
// no home folder, while the session tests run in a temporary one. Expected messages are built with
// two short helpers, one for each role that survives parsing.
TranscriptMessage u(const std::string& c) { return {"user", c}; }
TranscriptMessage a(const std::string& c) { return {"assistant", c}; }

TEST(TranscriptParse, Formats) {
  struct Case {
    const char* name;
    std::string text;
    Result<Msgs> want;
  };
  // Shared by input that is neither a usable JSON shape nor split by speakers. JSON arrays have
  // their own errors, which tell role objects with no usable role apart from elements such as bare
  // numbers.
  const std::string unparsable =
      "Could not parse transcript. Use JSON messages array or markdown ## User / ## Assistant sections.";
  // Text before the first speaker is dropped, and a heading that names no speaker, such as "##
  // Summary", stays in the current message. Prefixes are case-sensitive where headings are looser:
  // "USER: body" remains part of the answer. Sections without a body produce no message, and
  // "messages" wins over "conversation" without merging.
  const std::vector<Case> cases = {
      {"strict objects", R"([{"role":"Human","content":"  hi  "},{"role":"system","content":"x"},{"role":"Bot","content":"yo"}])",
       Msgs{u("hi"), a("yo")}},
      {"pairs", R"([["user","q"],["assistant","r"]])", Msgs{u("q"), a("r")}},
      {"strict, nothing usable", R"([{"role":"system","content":"x"}])", fail("JSON array had no user/assistant messages")},
      {"parts list", R"([{"role":"user","content":[{"text":"one"},"two"]}])", Msgs{u("one\ntwo")}},
      {"numbers", "[1,2,3]", fail("No user/assistant messages found in JSON")},
      {"conversation with author", R"({"conversation":[{"author":"assistant","text":"done"}]})", Msgs{a("done")}},
      {"items key", R"({"items":[{"role":"user","message":"m"}]})", Msgs{u("m")}},
      {"messages first", R"({"messages":[{"role":"user","content":"a"}],"conversation":[{"role":"user","content":"b"}]})",
       Msgs{u("a")}},
      {"messages not a list", R"({"messages":"text"})", fail(unparsable)},
      {"object without keys", R"({"other":1})", fail(unparsable)},
      {"blank", "  \n\t ", fail("empty transcript")},
      {"markdown",
       "intro dropped\n## User\nline one\n\nline two\n## Assistant (Zivo)\nanswer\n## Summary\nmore answer",
       Msgs{u("line one\n\nline two"), a("answer\n## Summary\nmore answer")}},
      {"heading forms", "**Me**\nm\n# AI\nai\n### Users\nus\n## Model\nmo", Msgs{u("m"), a("ai"), u("us"), a("mo")}},
      {"prefixes", "User: hello\nAssistant:\n    indented\nUSER: body\nZivo: z", Msgs{u("hello"), a("indented\nUSER: body"), a("z")}},
      {"empty sections", "## User\n## User\nq\n## Assistant\n", Msgs{u("q")}},
      {"crlf", "## User\r\nq\r\n## Assistant\r\nr\r\n", Msgs{u("q"), a("r")}},
      {"no speakers", "just words\nmore words", fail(unparsable)},
  };
  for (const auto& c : cases) {
    auto got = parse_transcript_messages(c.text);
    // Stops on a mismatch, so the lines below read a value or an error from both sides just when
    // both have one.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name << ": " << (got ? "" : got.error());
    if (got) EXPECT_EQ(*got, *c.want) << c.name;
    else EXPECT_EQ(got.error(), c.want.error()) << c.name;
  }
  auto invalid = parse_transcript_messages("[not json");
  ASSERT_FALSE(invalid.has_value());
  // rfind with position 0 is a starts-with check. The rest of the message is parser detail and is
  // left open.
  EXPECT_EQ(invalid.error().rfind("invalid JSON: ", 0), 0u);
}

TEST(TranscriptParse, NormalizeMessage) {
  // Roles are trimmed and matched without regard to case, and content is trimmed too. An unknown
  // role or blank content gives nullopt, so the caller can skip the message.
  EXPECT_EQ(normalize_transcript_message(" PROMPT ", " x "), std::optional<TranscriptMessage>(u("x")));
  EXPECT_EQ(normalize_transcript_message("agent", "y"), std::optional<TranscriptMessage>(a("y")));
  EXPECT_EQ(normalize_transcript_message("tool", "y"), std::nullopt);
  EXPECT_EQ(normalize_transcript_message("user", "   "), std::nullopt);
}

class TranscriptSessionTest : public HomeTest {};

TEST_F(TranscriptSessionTest, TitlesAndJournal) {
  const std::string long_line(61, 'a');
  struct Case {
    Msgs messages;
    std::optional<std::string> title;
    std::string want;
  };
  // Without a usable title, the first line of a user message is cut to 40 characters plus an
  // ellipsis (the three bytes E2 80 A6). Exactly 40 characters stay whole, and a title of spaces
  // counts as none. With no user message the fixed "Imported chat" is used.
  const std::vector<Case> cases = {
      {{u(long_line + "\nsecond")}, std::nullopt, std::string(40, 'a') + "\xE2\x80\xA6"},
      {{u(std::string(40, 'b'))}, std::string("   "), std::string(40, 'b')},
      {{a("only assistant")}, std::nullopt, "Imported chat"},
      {{u("q")}, std::string("  Given  "), "Given"},
  };
  for (const auto& c : cases) {
    auto meta = create_session_from_transcript(c.messages, c.title, std::nullopt);
    ASSERT_TRUE(meta.has_value()) << meta.error();
    EXPECT_EQ(meta->title, c.want);
    const auto rows = load_messages(meta->id);
    ASSERT_EQ(rows.size(), c.messages.size());
    EXPECT_EQ(rows[0].content, c.messages[0].content);
    // The session's time equals that of its first stored row, so both must come from one clock
    // reading or be copied.
    EXPECT_EQ(rows[0].createdAt, meta->updatedAt);
  }
  auto empty = create_session_from_transcript({}, std::nullopt, std::nullopt);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error(), "empty transcript");
}

TEST_F(TranscriptSessionTest, ParseTextCreatesSessionInProject) {
  auto meta = parse_transcript_text("User: hi\nAI: hello", std::nullopt, std::string("proj-1"));
  ASSERT_TRUE(meta.has_value()) << meta.error();
  EXPECT_EQ(meta->projectId, std::optional<std::string>("proj-1"));
  EXPECT_EQ(meta->title, "hi");
  EXPECT_EQ(load_messages(meta->id).size(), 2u);
  // A rejected transcript must leave no index row behind, so parsing has to succeed before a
  // session is created.
  const size_t before = load_sessions_index().size();
  EXPECT_FALSE(parse_transcript_text("   ", std::nullopt, std::nullopt).has_value());
  EXPECT_EQ(load_sessions_index().size(), before);
}

TEST_F(TranscriptSessionTest, FileImportTitleFromName) {
  const fs::path file = home_.root() / "chat.export.md";
  write_file(file, "## User\nq\n## Assistant\nr\n");
  auto meta = import_transcript_file(file, std::nullopt, std::nullopt);
  ASSERT_TRUE(meta.has_value()) << meta.error();
  // Just the last extension is removed: "chat.export.md" becomes "chat.export".
  EXPECT_EQ(meta->title, "chat.export");
  // An empty title is not the same as none: it skips the file name and falls back to the first
  // user message, "q".
  auto blank = import_transcript_file(file, std::string(""), std::nullopt);
  ASSERT_TRUE(blank.has_value());
  EXPECT_EQ(blank->title, "q");

  const fs::path bad = home_.root() / "bad.txt";
  // A lone 0xFF byte is not valid UTF-8. The file exists and can be opened, yet the failure is
  // still reported as a read error, before any parsing.
  write_file(bad, "User: \xFF");
  auto r = import_transcript_file(bad, std::nullopt, std::nullopt);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().rfind("read file: ", 0), 0u);
  EXPECT_FALSE(import_transcript_file(home_.root() / "missing.md", std::nullopt, std::nullopt).has_value());
}

}  // namespace
}  // namespace morvet
