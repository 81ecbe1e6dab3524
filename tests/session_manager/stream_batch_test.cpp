// Stream batching: size and age limits, forced flushes, phases and the delayed flush's test.
#include <gtest/gtest.h>

#include "session_manager/stream_batch.hpp"
#include "support/recording_emitter.hpp"

namespace morvet {
namespace {

using namespace std::chrono_literals;
using TP = std::chrono::steady_clock::time_point;

struct StreamFixture : ::testing::Test {
  std::shared_ptr<test::RecordingEmitter> rec = std::make_shared<test::RecordingEmitter>();
  std::shared_ptr<platform::EventEmitter> app = rec;
  std::optional<PendingStream> batch;
  TP t0 = TP{} + 1000s;

  bool push(bool thought, const std::string& mid, const std::string& text, std::string_view phase, bool done, TP at) {
    return push_stream_text(batch, "s1", app, thought, mid, text, phase, done, at);
  }
  std::vector<test::RecordedEvent> streams() const { return rec->named("session://stream"); }
};

TEST_F(StreamFixture, TenSmallChunksLeaveWithTheFirstChunkFortyMsAfterTheBatchOpened) {
  for (int i = 0; i < 10; ++i) {
    bool kept = push(false, "m1", std::string(10, char('a' + i)), "none", false, t0 + i * 5ms);
    if (i * 5 < 40) {
      EXPECT_TRUE(kept) << i;
      EXPECT_TRUE(streams().empty()) << i;
    } else if (i == 8) {
      EXPECT_FALSE(kept);
    }
  }
  auto ev = streams();
  ASSERT_GE(ev.size(), 1u);
  const Json& p = ev[0].payload;
  EXPECT_EQ(p["text"].get<std::string>().size(), 90u);  // chunks 0..8: the ninth is 40 ms after the first
  EXPECT_EQ(p["kind"], "assistant");
  EXPECT_EQ(p["thoughtPhase"], "none");
  EXPECT_EQ(p["done"], false);
  EXPECT_EQ(p["sessionId"], "s1");
  EXPECT_EQ(p["messageId"], "m1");
  // Keys are written alphabetically.
  std::vector<std::string> keys;
  for (auto it = p.begin(); it != p.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"done", "kind", "messageId", "sessionId", "text", "thoughtPhase"}));
  // The tenth chunk opened a new batch.
  ASSERT_TRUE(batch);
  EXPECT_EQ(batch->text, std::string(10, 'j'));
}

TEST_F(StreamFixture, SizeLimitIsSixHundredBytesAndTheOpeningChunkAlwaysWaits) {
  EXPECT_TRUE(push(false, "m", std::string(590, 'x'), "none", false, t0));
  EXPECT_FALSE(push(false, "m", std::string(20, 'y'), "none", false, t0 + 1ms));
  ASSERT_EQ(streams().size(), 1u);
  EXPECT_EQ(streams()[0].payload["text"].get<std::string>().size(), 610u);

  rec->clear();
  EXPECT_TRUE(push(false, "m", std::string(5000, 'z'), "none", false, t0 + 2ms));  // opening chunk waits
  EXPECT_TRUE(streams().empty());

  rec->clear();
  batch.reset();
  EXPECT_TRUE(push(false, "m", std::string(599, 'a'), "none", false, t0));
  EXPECT_FALSE(stream_batch_due(batch, t0 + 39ms));
  EXPECT_TRUE(push(false, "m", "", "none", false, t0 + 1ms));  // empty text is appended, nothing leaves
  batch->text.push_back('b');
  EXPECT_TRUE(stream_batch_due(batch, t0 + 1ms));
}

TEST_F(StreamFixture, ForcedFlushes) {
  struct Case {
    const char* name;
    bool thought;
    std::string mid;
    std::string phase;
    bool done;
    // events expected right after the second chunk, with their texts
    std::vector<std::string> texts;
    bool second_kept;
  };
  const std::vector<Case> cases = {
      {"thought open after assistant batch", true, "m", "open", false, {"abc", "next"}, false},
      {"phase written in capitals", true, "m", "OPEN", false, {"abc", "next"}, false},
      {"phase new", true, "m", "New", false, {"abc", "next"}, false},
      {"done joins the batch", false, "m", "none", true, {"abcnext"}, false},
      {"another message", false, "m2", "none", false, {"abc"}, true},
      {"another kind, no phase start", true, "m", "continue", false, {"abc"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rec->clear();
    batch.reset();
    ASSERT_TRUE(push(false, "m", "abc", "none", false, t0));
    EXPECT_EQ(push(c.thought, c.mid, "next", c.phase, c.done, t0 + 1ms), c.second_kept);
    auto ev = streams();
    ASSERT_EQ(ev.size(), c.texts.size());
    for (size_t i = 0; i < ev.size(); ++i) EXPECT_EQ(ev[i].payload["text"], c.texts[i]);
    EXPECT_EQ(ev[0].payload["kind"], "assistant");
    if (c.done) {
      EXPECT_EQ(ev[0].payload["done"], true);
    }
    if (ev.size() == 2) {
      EXPECT_EQ(ev[1].payload["kind"], "thought");
      EXPECT_EQ(ev[1].payload["thoughtPhase"], c.phase);
    }
    if (c.second_kept) {
      ASSERT_TRUE(batch);
      EXPECT_EQ(batch->text, "next");
      EXPECT_EQ(batch->message_id, c.mid);
    }
  }
}

TEST_F(StreamFixture, PhaseOfTheBatch) {
  ASSERT_TRUE(push(true, "m", "a", "continue", false, t0));
  ASSERT_TRUE(push(true, "m", "b", "continue", false, t0 + 1ms));
  EXPECT_EQ(batch->thought_phase, "continue");
  batch.reset();
  ASSERT_TRUE(push(true, "m", "a", "", false, t0));
  ASSERT_TRUE(push(true, "m", "b", "continue", false, t0 + 1ms));
  EXPECT_EQ(batch->thought_phase, "continue");
}

TEST_F(StreamFixture, EmptyChunksAndEmptyBatches) {
  // An empty chunk with no batch open is emitted as it is.
  EXPECT_FALSE(push(false, "m", "", "none", false, t0));
  ASSERT_EQ(streams().size(), 1u);
  EXPECT_EQ(streams()[0].payload["text"], "");
  rec->clear();
  // An empty, not-done batch is removed without an event.
  batch = PendingStream{"m", "", "none", t0, false, false};
  emit_session_stream(batch, "s1", app);
  EXPECT_FALSE(batch);
  EXPECT_TRUE(streams().empty());
  // An empty batch marked done still leaves.
  batch = PendingStream{"m", "", "none", t0, false, true};
  emit_session_stream(batch, "s1", app);
  ASSERT_EQ(streams().size(), 1u);
  EXPECT_EQ(streams()[0].payload["done"], true);
  // A clock that reads earlier than the opening never flushes by age.
  batch = PendingStream{"m", "x", "none", t0, false, false};
  EXPECT_FALSE(stream_batch_due(batch, t0 - 1s));
  EXPECT_TRUE(push(false, "m", "y", "none", false, t0 - 1s));
  EXPECT_TRUE(stream_batch_due(batch, t0 + 40ms));
}

}  // namespace
}  // namespace morvet
