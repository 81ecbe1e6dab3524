// The in-process stand-in agent: its switch and the chunks of its fake reply.
#include <gtest/gtest.h>

#include "acp/mock.hpp"
#include "support/temp_home.hpp"

namespace morvet {
namespace {

// Only letter case is forgiven: "mock " with a trailing space leaves the agent off.
TEST(MockAgent, Switch) {
  struct Case {
    std::optional<std::string> value;
    bool on;
  } cases[] = {{"mock", true}, {"MOCK", true}, {"Mock", true}, {"mock ", false}, {"mocked", false}, {"1", false},
               {std::nullopt, false}};
  for (const auto& c : cases) {
    test::ScopedEnv env("MORVET_GUI_ACP", c.value);
    EXPECT_EQ(mock_acp_enabled(), c.on) << c.value.value_or("(unset)");
  }
}

// The callback raises the stop flag from inside the reply, right after storing chunk number
// `stop_after`. The size never equals -1, so that value lets the reply run to its end.
std::vector<MockStreamChunk> run(const std::string& prompt, int stop_after) {
  std::vector<MockStreamChunk> out;
  auto stop = std::make_shared<std::atomic<bool>>(false);
  mock_acp_reply("s", "m", prompt, stop, std::chrono::milliseconds(0), [&](const MockStreamChunk& c) {
    out.push_back(c);
    if (static_cast<int>(out.size()) == stop_after) stop->store(true);
  });
  return out;
}

TEST(MockAgent, ThreeCharacterPromptStreamsTwentyThreeChunks) {
  auto chunks = run("abc", -1);
  // The 135 characters go out six at a time: 22 full chunks make 132, and the 23rd carries the
  // last three, "ap.".
  ASSERT_EQ(chunks.size(), 23u);
  size_t chars = 0;
  // Bytes of the form 10xxxxxx continue a UTF-8 character, so skipping them counts characters, not
  // bytes.
  for (unsigned char b : mock_reply_text("abc")) chars += (b & 0xC0) != 0x80;
  EXPECT_EQ(chars, 135u);
  std::string joined;
  for (size_t i = 0; i < chunks.size(); ++i) {
    joined += chunks[i].text;
    EXPECT_EQ(chunks[i].done, i + 1 == chunks.size());
  }
  EXPECT_EQ(joined, mock_reply_text("abc"));
  EXPECT_EQ(chunks.back().text, "ap.");
  EXPECT_EQ(chunks[0].text, "Mock A");
  EXPECT_EQ(mock_stream_payload(chunks[0]).dump(),
            R"({"done":false,"kind":"assistant","messageId":"m","sessionId":"s","text":"Mock A"})");
}

TEST(MockAgent, StopAfterChunkFourGivesOneEmptyDoneChunk) {
  // Stopping still produces a closing chunk, empty and marked done, so a consumer waiting for the
  // end mark gets it.
  auto chunks = run("abc", 4);
  ASSERT_EQ(chunks.size(), 5u);
  EXPECT_EQ(chunks[4].text, "");
  EXPECT_TRUE(chunks[4].done);
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(chunks[i].done);
}

TEST(MockAgent, MultiByteTextIsNeverSplitInsideACharacter) {
  for (const auto& c : mock_reply_chunks("日本語のテキスト")) {
    size_t chars = 0;
    for (unsigned char b : c) chars += (b & 0xC0) != 0x80;
    // The limit is in characters: six Japanese ones take 18 bytes.
    EXPECT_LE(chars, 6u);
  }
}

}  // namespace
}  // namespace morvet
