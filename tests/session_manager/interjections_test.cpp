// Interjections split the streamed answer around the user's row.
#include <gtest/gtest.h>

#include "core/time_format.hpp"
#include "session_manager/core_access.hpp"
#include "session_manager/interjections.hpp"
#include "session_manager/stream_flush.hpp"
#include "session_manager/turn_journal.hpp"
#include "support/recording_emitter.hpp"
#include "support/temp_home.hpp"

namespace morvet {
namespace {

// Drives one streaming turn by hand through an interjection: first a call naming the wrong turn,
// then the accepted one, the save it lends, and the rest of the answer. The entry is a local one,
// so the test itself runs the lent save and takes it back, in that order, before persisting the
// new message. Journal rows and the recorded event are then checked.
struct InterjectionTest : test::HomeTest {
  std::shared_ptr<test::RecordingEmitter> rec = std::make_shared<test::RecordingEmitter>();
  AppHandle app = rec;
  std::shared_ptr<SessionManager> m = std::make_shared<SessionManager>();
};

TEST_F(InterjectionTest, SplitsTheTurnAndPinsANewMessage) {
  auto meta = create_session_record(std::nullopt, std::string("t"), false);
  ASSERT_TRUE(meta);
  SessionEntry e = new_session_entry(meta->id, "P", *meta);
  e.state = SessionState::Streaming;
  e.turn.prompt_in_flight = true;
  e.turn.turn_id = "turn-1";
  e.turn.streaming_message_id = "old";
  e.turn.text = "before";
  ChatMessageStored row;
  row.id = "i1";
  row.role = "user";
  row.content = "wait";
  row.createdAt = utc_now();
  row.marker = "interjection";

  // The entry runs turn-1, so this call is refused and must leave the journal empty.
  auto st = append_interjection(test::core_of(*m), e, app, row, meta->id, "turn-2");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "interjection turn is no longer active");
  EXPECT_TRUE(load_messages(meta->id).empty());

  auto lent = append_interjection(test::core_of(*m), e, app, row, meta->id, "turn-1");
  ASSERT_TRUE(lent);
  EXPECT_NE(e.turn.streaming_message_id, "old");
  EXPECT_TRUE(e.turn.message_break_pending);
  EXPECT_TRUE(e.turn.text.empty());
  // The answer so far and the row are the chat's writer's; the next message's first chunk comes meanwhile.
  ASSERT_TRUE(*lent);
  // Set before the lent save runs: the old row must still read "before", so the save cannot take
  // its text from the entry at that point.
  e.turn.text = "after";
  run_lent_save(**lent);
  take_back_lent_save(e);
  persist_streaming_message(e, true, false);
  std::vector<std::string> rows;
  // The new message's id is generated, so ids are cut to three characters and the third row is
  // compared from its colon on.
  for (const auto& r : load_messages(meta->id)) rows.push_back(r.id.substr(0, 3) + ":" + r.content);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0], "old:before");
  EXPECT_EQ(rows[1], "i1:wait");
  EXPECT_EQ(rows[2].substr(rows[2].find(':')), ":after");
  // The agent's old message id no longer takes over the stream.
  ensure_stream_message_id(e, false, std::string("old"));
  EXPECT_NE(e.turn.streaming_message_id, "old");
  auto ev = rec->named("session://interjection");
  // Two calls, one event: the refused one emits nothing.
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].payload["sessionId"], meta->id);
  // Absent attachments are left out of the payload, while an absent thought is sent as null.
  EXPECT_FALSE(ev[0].payload["message"].contains("attachments"));
  EXPECT_TRUE(ev[0].payload["message"]["thought"].is_null());
  EXPECT_EQ(ev[0].payload["message"]["marker"], "interjection");
}

}  // namespace
}  // namespace morvet
