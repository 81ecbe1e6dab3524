// Prior-conversation transcript and the session-lookup hint.
#include <gtest/gtest.h>

#include "session_manager/prior_context.hpp"

#include <filesystem>
#include <string>
#include <vector>

#include "core/store.hpp"
#include "stores/journal_tail.hpp"
#include "stores/message_journal.hpp"
#include "support/temp_home.hpp"

namespace morvet {
namespace {

namespace fs = std::filesystem;

// The sizes are in bytes, so the header's dash counts as three in UTF-8. They pin the fixed text:
// a change of wording has to be made here as well.
TEST(PriorContext, HeaderAndTailSizes) {
  EXPECT_EQ(kPriorContextHeader.size(), 337u);
  EXPECT_TRUE(kPriorContextHeader.starts_with("[Prior conversation context — this chat continues"));
  EXPECT_TRUE(kPriorContextTail.ends_with("[End of prior context. Continue with the user's new message below.]\n"));
  EXPECT_EQ(kPriorContextTail.size(), 73u);
}

TEST(PriorContext, NewestSixteenRowsOldestFirst) {
  std::vector<std::string> texts;
  for (int i = 0; i < 20; ++i) texts.push_back("m" + std::to_string(i));
  std::vector<TranscriptRow> rows;
  for (int i = 0; i < 20; ++i) rows.push_back({i % 2 ? "assistant" : "user", texts[i], false});
  // Tool rows and blank rows are passed over before the sixteen are counted. With these two left
  // out, m4 to m19 remain; had they counted, the transcript would begin at m6.
  rows.push_back({"tool", "ignored", false});
  rows.push_back({"assistant", "  ", false});
  auto t = build_prior_context_transcript(rows);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->find("m3\n"), std::string::npos);
  auto first = t->find("### User\nm4\n\n");
  ASSERT_NE(first, std::string::npos);
  // The oldest row kept starts right where the header ends, with nothing between them.
  EXPECT_EQ(first, kPriorContextHeader.size());
  EXPECT_NE(t->find("### Assistant\nm19\n\n---\n\n[End of prior context."), std::string::npos);
}

// With no row to show there is no transcript at all, rather than a header and tail around nothing.
TEST(PriorContext, NoRowsNoTranscript) {
  std::vector<TranscriptRow> rows = {{"tool", "x", false}, {"user", " \n ", false}};
  EXPECT_FALSE(build_prior_context_transcript(rows));
}

TEST(PriorContext, LongBodiesAreCutAndErrorsLabelled) {
  const std::string exact(2000, 'a');
  // The spaces are trimmed before the limit of 2000 is applied, yet the note counts them: 2001 + 2
  // gives 2003. A body over the limit keeps 1960 bytes, not 2000, ahead of the ellipsis and the
  // note, while one of exactly 2000 stays whole.
  const std::string over = " " + std::string(2001, 'b') + " ";
  std::vector<TranscriptRow> rows = {{"user", exact, false}, {"assistant", over, true}};
  auto t = build_prior_context_transcript(rows);
  ASSERT_TRUE(t);
  EXPECT_NE(t->find("### User\n" + exact + "\n\n"), std::string::npos);
  EXPECT_NE(t->find("### Assistant (error)\n" + std::string(1960, 'b') + "…\n[truncated 2003 chars]\n\n"),
            std::string::npos);
}

TEST(PriorContext, RowsBudgetOmitsNewerRows) {
  // A block is "### User\n" (9 bytes), the body (1990) and two line breaks, 2001 in all. Six
  // blocks take 12006 bytes and a seventh would make 14007.
  const std::string body(1990, 'x');
  std::vector<TranscriptRow> rows;
  std::vector<std::string> bodies;
  // The digit replaces one x, so every body keeps its 1990 bytes and can still be told apart by
  // its first character.
  for (int i = 0; i < 10; ++i) bodies.push_back(std::to_string(i) + body.substr(1));
  for (int i = 0; i < 10; ++i) rows.push_back({"user", bodies[i], false});
  auto t = build_prior_context_transcript(rows);
  ASSERT_TRUE(t);
  // 2001 bytes per block: six fit in 14000, the seventh does not, and no newer row follows.
  EXPECT_NE(t->find("### User\n5"), std::string::npos);
  EXPECT_EQ(t->find("### User\n6"), std::string::npos);
  EXPECT_EQ(t->find("### User\n9"), std::string::npos);
  EXPECT_NE(t->find("### …\n[earlier turns omitted for length]\n\n---"), std::string::npos);
}

ChatMessageStored pc_row(size_t i, std::string role, std::string content) {
  ChatMessageStored m;
  m.id = "row-" + std::to_string(i);
  m.role = std::move(role);
  m.content = std::move(content);
  m.createdAt = utc_now();
  return m;
}

// Both reads go through the same builder, so a difference in the result can come only from the
// rows they returned.
std::optional<std::string> transcript_of(const std::vector<ChatMessageStored>& rows) {
  std::vector<TranscriptRow> view;
  for (const auto& r : rows) view.push_back({r.role, r.content, r.isError});
  return build_prior_context_transcript(view);
}

// The tail read counts with this test for the rows it needs. If it counted every row, tool and
// blank rows near the end would use up the sixteen and the transcript would come out short.
bool pc_wanted(const ChatMessageStored& r) { return prior_context_takes(r.role, r.content); }

class PriorContextJournal : public test::HomeTest {};

// The turn's transcript from the journal's last rows read back from its end is the one the whole read gives,
// for every form of file; one read from the end takes only the rows it needs, and one it cannot show the
// same (a cut file, a compact one, a row the strict reader refuses) is read whole.
TEST_F(PriorContextJournal, TheTailReadGivesTheWholeReadsTranscript) {
  std::vector<ChatMessageStored> short_rows = {pc_row(0, "user", "hello"), pc_row(1, "assistant", "hi there"),
                                               pc_row(2, "tool", "ls")};
  // Long: many blocks back, rows longer than a block, rows the transcript passes over between, texts that
  // spell the lines between two rows, attachments (objects nested a level deeper), an error.
  std::vector<ChatMessageStored> long_rows;
  // These rows alone hold over 2 MB of text, so a read that takes only what it needs is easy to
  // tell from a whole one.
  for (size_t i = 0; i < 900; ++i)
    long_rows.push_back(
        pc_row(i, i % 2 ? "assistant" : "user", std::string(2000 + i, static_cast<char>('a' + i % 26))));
  // JSON writes a line break inside a string as an escape, so this text never forms the real line
  // breaks that stand between two rows in the file.
  long_rows.push_back(pc_row(900, "assistant", std::string(3u << 20, 'L') + "\n  },\n  {\n end"));
  long_rows.push_back(pc_row(901, "user", "a row\n  },\n  {\n    \"id\": \"row-0\",\nspelt inside"));
  long_rows.back().attachments = std::vector<MessageAttachmentStored>{{"/a/b", "b", false}, {"/c", "c", true}};
  // Of these eighteen rows four are blank (904, 908, 912 and 916), which leaves fourteen that
  // count. The sixteen are made up by 901 and 900, so the tail read has to go back through the 3
  // MiB row.
  for (size_t i = 902; i < 920; ++i) {
    long_rows.push_back(pc_row(i, i % 3 ? "assistant" : "user", i % 4 ? "ünïcode — " + std::to_string(i) : "  "));
    if (i % 5 == 0) long_rows.push_back(pc_row(i + 1000, "tool", "a step"));
  }
  // Positions no longer match ids here, as a tool row was added after 905 and another after 910:
  // position 910 holds row-909, and 912 holds the tool row row-1910.
  long_rows[910].isError = true;
  long_rows[912].thought = "thinking";
  const std::string long_pretty = *serialize_messages(long_rows);
  std::string bad_last = long_pretty;
  // The text stays valid JSON and only the last row's isError has the wrong type, so this case
  // turns on the reader's check of the fields, not on parsing.
  bad_last.replace(bad_last.rfind("\"isError\": false"), 16, "\"isError\": null");
  struct Case {
    const char* name;
    std::string file;
    bool read_from_end;  // the tail read takes the file
  };
  // The two cuts differ: 40 bytes off the end break the last row itself, while the cut at the last
  // row separator leaves whole rows in an array that is never closed. The compact form has no line
  // breaks between rows to find them by.
  const std::vector<Case> cases = {
      {"short", *serialize_messages(short_rows), true},
      {"empty", "[]", true},
      {"long", long_pretty, true},
      {"long, its last row cut", long_pretty.substr(0, long_pretty.size() - 40), false},
      {"long, cut after a row", long_pretty.substr(0, long_pretty.rfind(",\n  {")), false},
      {"long, compact", records_to_json(long_rows).dump(), false},
      {"long, its last row one the strict reader refuses", bad_last, false},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string sid = "chat-" + std::to_string(i);
    const fs::path path = *messages_path(sid);
    fs::create_directories(path.parent_path());
    test::write_file(path, c.file);
    // This runs before load_last_messages, while the file is still as the case wrote it, and shows
    // which way that call has to go: no value here means a whole read.
    const auto from_end = read_journal_tail_rows(AT_FDCWD, path, kPriorContextRows, pc_wanted);
    EXPECT_EQ(from_end.has_value(), c.read_from_end);
    const auto tail = load_last_messages(sid, kPriorContextRows, pc_wanted);
    // The whole read, of the file as it was (a cut one is mended by the read).
    (void)store_take_quarantine();
    test::write_file(path, c.file);
    // Other files in the folder are removed so that nothing the first read left beside the journal
    // can affect the second.
    for (const auto& e : fs::directory_iterator(path.parent_path())) {
      if (e.path().filename() != "messages.json") fs::remove(e.path());
    }
    const auto whole = load_messages(sid);
    EXPECT_EQ(transcript_of(tail), transcript_of(whole));
    // This has to stop the test on failure: a tail longer than the whole would put the start of
    // the range below before the first row.
    ASSERT_LE(tail.size(), whole.size());
    // The tail is an unbroken run up to the last row, including the rows the transcript passes
    // over.
    EXPECT_TRUE(std::equal(tail.begin(), tail.end(), whole.end() - static_cast<std::ptrdiff_t>(tail.size())))
        << "the rows read from the end are not the whole read's last ones";
    // A short file may well be taken whole, so the bound is for long ones. The long case has 923
    // rows and needs the last 23, well under the limit of 92.
    if (from_end && c.file.size() > (size_t{1} << 20)) {
      EXPECT_LT(tail.size(), whole.size() / 10);
    }
  }
}

TEST(PriorContext, SessionLookupHint) {
  const char* uuid = "0A1B2C3D-4E5F-4a6b-8c7d-9e0f1a2b3c4d";
  struct Case {
    std::string text;
    bool hint;
  };
  // It takes both a phrase and a well-formed id. The id or the phrase alone gives no hint, nor
  // does an id ending in g, which is no hex digit; upper and lower case digits may be mixed.
  const Case cases[] = {
      {std::string("Resume Session ") + uuid, true},
      {std::string("读取会话 ") + uuid, true},
      {uuid, false},
      {"please resume the session", false},
      {"session 0A1B2C3D-4E5F-4a6b-8c7d-9e0f1a2b3c4g", false},
  };
  for (const auto& c : cases) EXPECT_EQ(wants_session_lookup_hint(c.text), c.hint) << c.text;
  std::string hint = session_lookup_hint("/home/u/.local/share/com.morvet.gui");
  EXPECT_TRUE(hint.starts_with("[Host hint — session lookup]\n"));
  EXPECT_TRUE(hint.ends_with("[/Host hint]\n"));
  // The directory passed in appears in the hint as given, with <id> left as literal text for the
  // reader to fill in.
  EXPECT_NE(hint.find("`/home/u/.local/share/com.morvet.gui/sessions/<id>/messages.json`"), std::string::npos);
  EXPECT_EQ(hint.find("Library/Application Support"), std::string::npos);
}

}  // namespace
}  // namespace morvet
