// The reader of the headless agent's streaming JSON lines.
#include "remote_im/output_reader.hpp"

#include <gtest/gtest.h>

namespace morvet {
namespace {

// Lines are applied in order to one fresh accumulator, so state carries from line to line within a
// call but never from one call to the next.
AgentOutputAccumulator read_lines(const std::vector<std::string>& lines) {
  AgentOutputAccumulator acc;
  for (const auto& l : lines) apply_output_line(l, acc);
  return acc;
}

TEST(OutputReader, TextEventsAndPlainLinesMakeTheAnswer) {
  struct Case {
    std::vector<std::string> lines;
    std::string answer;
  };
  // Text events are joined with nothing between them, while a plain line brings its own newline:
  // "hello", "world" and a line of blanks give "hello\nworld\n", the blank one adding nothing.
  // JSON that is no object, such as 5 or a quoted string, is not taken as plain text either.
  const Case cases[] = {
      {{R"({"type":"text","data":"Hel"})", R"({"type":"text","data":"lo"})"}, "Hello"},
      {{"hello", "world", "   "}, "hello\nworld\n"},
      {{R"({"type":"assistant","text":"a"})", R"({"type":"content_block_delta","delta":{"text":"b"}})"}, "ab"},
      // The present key "data" decides even when it is no string; the type is matched exactly.
      {{R"({"type":"text","data":5,"text":"x"})", R"({"type":"TEXT","data":"y"})"}, ""},
      {{"5", R"("just a string")"}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(read_lines(c.lines).answer, c.answer) << c.lines.front();
}

TEST(OutputReader, SessionIdsAndErrors) {
  // The later id replaces the earlier one. The third line has both spellings, and its numeric
  // session_id hides the usable "c" beside it, so "b" from the line before stays.
  auto acc = read_lines({R"({"session_id":"a"})", R"({"sessionId":"b"})", R"({"session_id":7,"sessionId":"c"})"});
  EXPECT_EQ(acc.session_id, "b");
  // An error event without text gets a fixed message, so the error is never left blank. The event
  // may be named under "type" or "event", and its text may stand under "message" or "error".
  EXPECT_EQ(read_lines({R"({"type":"error"})"}).error, "morvet error");
  EXPECT_EQ(read_lines({R"({"type":"error","message":"boom"})"}).error, "boom");
  EXPECT_EQ(read_lines({R"({"event":"error","error":"e2"})"}).error, "e2");
}

TEST(OutputReader, UsageCounts) {
  auto acc = read_lines({R"({"usage":{"input_tokens":10,"output_tokens":5}})"});
  ASSERT_TRUE(acc.usage);
  // The input holds no total; it is the sum 10 + 5.
  EXPECT_EQ(acc.usage->totalTokens, 15u);
  EXPECT_EQ(acc.usage->inputTokens, 10u);
  EXPECT_EQ(acc.usage->outputTokens, 5u);
  EXPECT_EQ(acc.usage->source, "usage");
  // The nested usage object is scanned after its parent and wins.
  acc = read_lines({R"({"type":"USAGE_REPORT","usage":{"input_tokens":10,"output_tokens":5}})"});
  EXPECT_EQ(acc.usage->source, "usage");
  // A negative count becomes 0 and a fraction is cut, not rounded: -5 and 2.9 give 0 and 2, and
  // the total adds the converted values, 0 + 2.
  acc = read_lines({R"({"inputTokens":-5,"outputTokens":2.9})"});
  EXPECT_EQ(acc.usage->inputTokens, 0u);
  EXPECT_EQ(acc.usage->outputTokens, 2u);
  EXPECT_EQ(acc.usage->totalTokens, 2u);
  // A number written as a string is no count, so nothing is recorded at all, rather than a usage
  // of zeros.
  EXPECT_FALSE(read_lines({R"({"total":"123"})"}).usage);
}

TEST(OutputReader, Compactions) {
  struct Case {
    std::string line;
    std::string trigger;
  };
  // A kind named in the type beats the trigger field, as the last two cases show with
  // contradicting values. A plain "compact" takes the field in lower case, so "Auto" gives "auto",
  // and other words such as "scheduled" pass through.
  const Case cases[] = {
      {R"({"type":"compact","tokensBefore":900,"tokensAfter":300,"trigger":"Auto"})", "auto"},
      {R"({"type":"auto_compact_started"})", "auto"},
      {R"({"type":"compact","trigger":"scheduled"})", "scheduled"},
      {R"({"type":"auto_compact","trigger":"scheduled"})", "auto"},
      {R"({"type":"manual_compact","trigger":"auto"})", "manual"},
  };
  for (const auto& c : cases) {
    auto acc = read_lines({c.line});
    // The assertion has to stop the test here, because the next line dereferences the optional.
    ASSERT_TRUE(acc.compact) << c.line;
    EXPECT_EQ(acc.compact->trigger, c.trigger) << c.line;
  }
  auto acc = read_lines({cases[0].line});
  EXPECT_EQ(acc.compact->tokensBefore, 900u);
  EXPECT_EQ(acc.compact->tokensAfter, 300u);
  EXPECT_FALSE(acc.usage);
  // Counts beside a compaction's own before/after are no usage.
  acc = read_lines({R"({"type":"compact","inputTokens":5,"tokensAfter":9})"});
  EXPECT_TRUE(acc.compact);
  EXPECT_FALSE(acc.usage);
  // A long summary is cut for the preview: 600 letters leave 500. The letters are ASCII, so bytes
  // and characters count alike here.
  acc = read_lines({R"({"type":"compact","summary":")" + std::string(600, 'a') + R"("})"});
  EXPECT_EQ(acc.compact->summaryPreview->size(), 500u);
}

}  // namespace
}  // namespace morvet
