// Prior-conversation transcript and the session-lookup hint.
#include <gtest/gtest.h>

#include "session_manager/prior_context.hpp"

namespace morvet {
namespace {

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
  rows.push_back({"tool", "ignored", false});
  rows.push_back({"assistant", "  ", false});
  auto t = build_prior_context_transcript(rows);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->find("m3\n"), std::string::npos);
  auto first = t->find("### User\nm4\n\n");
  ASSERT_NE(first, std::string::npos);
  EXPECT_EQ(first, kPriorContextHeader.size());
  EXPECT_NE(t->find("### Assistant\nm19\n\n---\n\n[End of prior context."), std::string::npos);
}

TEST(PriorContext, NoRowsNoTranscript) {
  std::vector<TranscriptRow> rows = {{"tool", "x", false}, {"user", " \n ", false}};
  EXPECT_FALSE(build_prior_context_transcript(rows));
}

TEST(PriorContext, LongBodiesAreCutAndErrorsLabelled) {
  const std::string exact(2000, 'a');
  const std::string over = " " + std::string(2001, 'b') + " ";
  std::vector<TranscriptRow> rows = {{"user", exact, false}, {"assistant", over, true}};
  auto t = build_prior_context_transcript(rows);
  ASSERT_TRUE(t);
  EXPECT_NE(t->find("### User\n" + exact + "\n\n"), std::string::npos);
  EXPECT_NE(t->find("### Assistant (error)\n" + std::string(1960, 'b') + "…\n[truncated 2003 chars]\n\n"),
            std::string::npos);
}

TEST(PriorContext, RowsBudgetOmitsNewerRows) {
  const std::string body(1990, 'x');
  std::vector<TranscriptRow> rows;
  std::vector<std::string> bodies;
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

TEST(PriorContext, SessionLookupHint) {
  const char* uuid = "0A1B2C3D-4E5F-4a6b-8c7d-9e0f1a2b3c4d";
  struct Case {
    std::string text;
    bool hint;
  };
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
  EXPECT_NE(hint.find("`/home/u/.local/share/com.morvet.gui/sessions/<id>/messages.json`"), std::string::npos);
  EXPECT_EQ(hint.find("Library/Application Support"), std::string::npos);
}

}  // namespace
}  // namespace morvet
