// Rewind to a prompt: the journal cut, the agent step's outcomes and the refusals.
#include <gtest/gtest.h>

#include "core/time_format.hpp"
#include "session_manager/rewind.hpp"
#include "session_manager/tables.hpp"
#include "stores/message_journal.hpp"
#include "support/recording_emitter.hpp"
#include "support/temp_home.hpp"
#include "support/unguarded_tier.hpp"

namespace morvet {
namespace {

// Checks that a rewind cuts the stored journal at the right prompt, reports what the agent did and
// refuses busy or unknown sessions. SetUp saves three prompts, A, B and C, with an answer to each,
// so the expected counts are even numbers up to 6. The tests put hand-made entries into the
// background and live tiers of a bare SessionCore, call the rewind functions, and read the journal
// and the recorded events back. No agent process is involved: the session is either not live or
// uses the mock backend.
struct RewindTest : test::HomeTest {
  std::shared_ptr<test::RecordingEmitter> rec = std::make_shared<test::RecordingEmitter>();
  AppHandle app = rec;
  SessionCore m;
  std::string sid;
  void SetUp() override {
    auto meta = create_session_record(std::nullopt, std::string("t"), false);
    ASSERT_TRUE(meta);
    sid = meta->id;
    std::vector<ChatMessageStored> rows;
    for (const char* p : {"A", "B", "C"}) {
      for (const char* role : {"user", "assistant"}) {
        ChatMessageStored r;
        r.id = std::string(p) + role;
        r.role = role;
        r.content = p;
        r.createdAt = utc_now();
        rows.push_back(r);
      }
    }
    ASSERT_TRUE(save_messages(sid, rows));
  }
};

TEST_F(RewindTest, NotLiveSessionIsCutLocally) {
  // With no id the call falls back to the live session, of which there is none; a blank id ends in
  // the same refusal.
  EXPECT_EQ(rewind_to_prompt_index(m, app, 0, false, std::nullopt).error(), "no active session");
  EXPECT_EQ(rewind_to_prompt_index(m, app, 0, false, std::string("   ")).error(), "no active session");
  EXPECT_EQ(rewind_to_prompt_index(m, app, 3, false, sid).error(), "user prompt index out of range: 3 (have 3)");
  auto r = rewind_to_prompt_index(m, app, 1, false, sid);
  ASSERT_TRUE(r) << r.error();
  // The prompt named by the index stays along with its answer: index 1 keeps A and B, which is 4
  // rows.
  EXPECT_EQ((*r)["keptCount"], 4);
  EXPECT_EQ((*r)["agentOk"], false);
  EXPECT_EQ((*r)["agentError"], "session not live; local journal only");
  EXPECT_EQ(load_messages(sid).size(), 4u);
  EXPECT_EQ(rec->named("session://state").size(), 1u);
}

TEST_F(RewindTest, BusySessionsAreRefusedInEveryTier) {
  SessionMeta meta;
  meta.id = sid;
  SessionEntry e = new_session_entry(sid, "P", meta);
  e.state = SessionState::Ready;
  // The state says Ready, so this flag alone has to make the session count as busy.
  e.turn.prompt_in_flight = true;
  {
    tables(m).background.with([&](auto& background) { background.emplace(sid, e); });
  }
  EXPECT_EQ(rewind_to_prompt_index(m, app, 0, false, sid).error(), "cannot rewind while a turn is running");
  {
    // The same id goes into the live tier next, so the background copy is removed first.
    tables(m).background.with([&](auto& background) { background.clear(); });
  }
  e.state = SessionState::Streaming;
  e.backend = kBackendMock;
  tables(m).live.with([&](auto& slot) { slot = e; });
  EXPECT_EQ(rewind_to_prompt_index(m, app, 0, false, std::nullopt).error(), "cannot rewind while a turn is running");
  // Neither refusal may touch the journal: the six rows are still there.
  EXPECT_EQ(load_messages(sid).size(), 6u);
  tables(m).live.with([&](auto& slot) {
    slot->state = SessionState::Ready;
    slot->turn.prompt_in_flight = false;
  });
  auto r = rewind_to_prompt_index(m, app, 2, false, std::nullopt);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["agentOk"], true);  // the mock agent is not asked
  EXPECT_TRUE((*r)["agentError"].is_null());
  // Index 2 is the last prompt, so nothing is cut and the call still succeeds.
  EXPECT_EQ((*r)["keptCount"], 6);
}


TEST_F(RewindTest, DropLastUserTurn) {
  EXPECT_EQ(rewind_drop_last_user_turn(m, app, std::nullopt).error(), "no active session");
  SessionMeta meta;
  meta.id = sid;
  SessionEntry e = new_session_entry(sid, "P", meta);
  e.backend = kBackendMock;
  e.state = SessionState::Streaming;
  tables(m).live.with([&](auto& slot) { slot = e; });
  EXPECT_EQ(rewind_drop_last_user_turn(m, app, std::string("other")).error(),
            "CONNECT_FAILED: chat other is not focused \u2014 reconnect and retry");
  // An empty id is taken as a given id that matches no chat, unlike a missing one, which means the
  // live session; hence the two spaces in the message.
  EXPECT_EQ(rewind_drop_last_user_turn(m, app, std::string("")).error(),
            "CONNECT_FAILED: chat  is not focused \u2014 reconnect and retry");
  EXPECT_EQ(rewind_drop_last_user_turn(m, app, sid).error(), "cannot edit while a turn is running");
  EXPECT_EQ(load_messages(sid).size(), 6u);
  tables(m).live.with([&](auto& slot) { slot->state = SessionState::Ready; });
  auto r = rewind_drop_last_user_turn(m, app, sid);
  ASSERT_TRUE(r) << r.error();
  auto rows = load_messages(sid);
  ASSERT_EQ(rows.size(), 4u);
  // The last prompt goes together with its answer, so the journal now ends with B's answer.
  EXPECT_EQ(rows.back().id, "Bassistant");
  EXPECT_EQ(rec->named("session://state").size(), 1u);
  // Two more drops take the rows from 4 to 2 to 0; the one after that finds no prompt and reports
  // an error.
  ASSERT_TRUE(rewind_drop_last_user_turn(m, app, std::nullopt));
  ASSERT_TRUE(rewind_drop_last_user_turn(m, app, std::nullopt));
  EXPECT_TRUE(load_messages(sid).empty());
  EXPECT_EQ(rewind_drop_last_user_turn(m, app, std::nullopt).error(), "no user message to rewind");
}

}  // namespace
}  // namespace morvet
