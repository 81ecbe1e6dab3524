// Tool heartbeats, stall notices, the stall limit and the forced end of stuck turns.
#include <gtest/gtest.h>

#include <thread>

#include "session_manager/core_access.hpp"
#include "session_manager/tables.hpp"
#include "session_manager/watchdog.hpp"
#include "stores/message_journal.hpp"
#include "support/recording_emitter.hpp"
#include "support/temp_home.hpp"
#include "support/unguarded_tier.hpp"

namespace morvet {
namespace {

using namespace std::chrono_literals;

// The entry is a turn caught mid-stream: prompt in flight, message m1 open, no text yet. The tests
// pass made-up instants to the evaluators, so minutes or hours of silence need no real waiting.
struct WatchdogTest : test::HomeTest {
  std::shared_ptr<SessionManager> core = std::make_shared<SessionManager>();
  std::shared_ptr<test::RecordingEmitter> rec = std::make_shared<test::RecordingEmitter>();
  // This is a second owner of the recorder, which is why the last test expects a use count of two
  // once the watchdog's own reference is gone.
  AppHandle app = rec;
  SessionEntry e = [] {
    SessionMeta meta;
    meta.id = "s1";
    SessionEntry x = new_session_entry("s1", "P", meta);
    x.state = SessionState::Streaming;
    x.turn.prompt_in_flight = true;
    x.turn.streaming_message_id = "m1";
    x.turn.turn_id = "t";
    return x;
  }();
};

TEST(Watchdog, StallLimitClamp) {
  // Limits are held between 15 and 900 seconds. Zero is raised to 15 like any other low value, so
  // it does not switch the limit off.
  for (auto [in, out] : std::vector<std::pair<uint32_t, uint32_t>>{{0, 15}, {5, 15}, {600, 600}, {900, 900}, {5000, 900}})
    EXPECT_EQ(clamp_stall_seconds(in), out);
  EXPECT_EQ(stream_stall_message(600), "No stream or tool progress for about 600s. End this turn or keep waiting.");
}

TEST_F(WatchdogTest, HeartbeatsAreSpacedAndStopAfterThreeHours) {
  Instant t0 = Clock::now();
  e.turn.open_tool_ids = {"a", "b"};
  // Only "a" gets a start time. "b" has none and is still counted and listed in the heartbeat.
  e.turn.tool_started_at["a"] = t0 - 10s;
  e.turn.last_stall_notice = t0;
  auto hb = collect_tool_heartbeat(e, t0);
  ASSERT_TRUE(hb);
  EXPECT_EQ(hb->open_count, 2u);
  EXPECT_FALSE(e.turn.last_stall_notice);  // a heartbeat restarts the stall spacing
  emit_tool_heartbeat(app, *hb);
  EXPECT_EQ(rec->named("session://tool_heartbeat")[0].payload,
            (Json{{"intervalSecs", 25}, {"openCount", 2}, {"sessionId", "s1"}, {"toolCallIds", {"a", "b"}}}));
  // The spacing is 25 seconds from the last heartbeat: 20 seconds is too early, 25 exactly is
  // enough.
  EXPECT_FALSE(collect_tool_heartbeat(e, t0 + 20s));
  EXPECT_TRUE(collect_tool_heartbeat(e, t0 + 25s));

  e.state = SessionState::Ready;
  e.turn.prompt_in_flight = false;
  // The last heartbeat was at t0+25s, so at t0+60s the spacing has passed and cannot be what holds
  // this one back.
  EXPECT_FALSE(collect_tool_heartbeat(e, t0 + 60s));  // no active turn
  e.state = SessionState::Streaming;
  // 10800 seconds is three hours, so the tool is 10860 seconds old at the check and has outlived
  // its heartbeats.
  e.turn.tool_started_at["a"] = t0 - 10800s;
  EXPECT_FALSE(collect_tool_heartbeat(e, t0 + 60s));
}

TEST_F(WatchdogTest, SilentTurnGetsAtMostSixtyFourSpacedNotices) {
  Instant t0 = Clock::now();
  e.last_progress = t0;
  // The limit is inclusive: 14 silent seconds give nothing, 15 give a notice.
  EXPECT_FALSE(evaluate_stream_stall(test::core_of(*core), e, app, 15, t0 + 14s));
  auto a = evaluate_stream_stall(test::core_of(*core), e, app, 15, t0 + 15s);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->kind, StallAction::Kind::SoftStall);
  EXPECT_EQ(a->tier, StallTier::PreFirstToken);
  EXPECT_FALSE(a->saw_tool_activity);
  EXPECT_FALSE(evaluate_stream_stall(test::core_of(*core), e, app, 15, t0 + 20s));  // spaced by one limit
  int notices = 1;
  // Steps run from t0+30s to t0+1485s, each one limit after the last, so spacing never blocks
  // them. With the first notice that makes 99 chances, and the cap stops them at 64.
  for (int i = 2; i < 100; ++i)
    notices += evaluate_stream_stall(test::core_of(*core), e, app, 15, t0 + std::chrono::seconds(15 * i)).has_value();
  EXPECT_EQ(notices, 64);

  SessionCore m;
  stream_stall_watchdog(m, app, a);
  auto ev = rec->named("session://stream_stall");
  // The evaluations above returned 64 notices, yet only one event exists: evaluating hands back an
  // action, and the event goes out when that action is passed on.
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].payload["code"], "STREAM_STALL");
  EXPECT_EQ(ev[0].payload["tier"], "pre_first_token");
  EXPECT_EQ(ev[0].payload["message"], stream_stall_message(15));
}

TEST_F(WatchdogTest, Tiers) {
  Instant t0 = Clock::now();
  e.last_progress = t0;
  e.turn.text = "some output";
  // Text with no open tool reads as a turn that may have finished.
  EXPECT_EQ(evaluate_stream_stall(test::core_of(*core), e, app, 15, t0 + 15s)->tier, StallTier::MaybeDone);
  e.turn.open_tool_ids = {"x"};
  e.turn.tool_started_at["x"] = t0 + 10s;  // younger than the orphan age
  // Clearing the last notice keeps the spacing out of the result, so only the tier is tested.
  e.turn.last_stall_notice.reset();
  EXPECT_EQ(evaluate_stream_stall(test::core_of(*core), e, app, 15, t0 + 30s)->tier, StallTier::PostOutput);
  e.turn.text.clear();
  // Text and flag are both cleared, leaving the open tool as the only sign of work.
  e.turn.output_seen = false;
  e.turn.last_stall_notice.reset();
  EXPECT_EQ(evaluate_stream_stall(test::core_of(*core), e, app, 15, t0 + 45s)->tier, StallTier::WorkingTools);
  e.state = SessionState::AwaitingPermission;
  // The last notice was 855 seconds ago, so it is the wait for permission that keeps the turn
  // quiet.
  EXPECT_FALSE(evaluate_stream_stall(test::core_of(*core), e, app, 15, t0 + 900s));
}

TEST_F(WatchdogTest, ForcedEndKeepsTheJournal) {
  Instant t0 = Clock::now();
  e.last_progress = t0;
  // Still streaming but with no prompt in flight, the turn is ended at the limit instead of
  // getting a notice.
  e.turn.prompt_in_flight = false;
  e.turn.text = "streamed";
  test::LogCapture logs;
  auto a = evaluate_stream_stall(test::core_of(*core), e, app, 15, t0 + 15s);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->kind, StallAction::Kind::Healed);
  EXPECT_TRUE(logs.contains("force-ended stuck streaming turn (journal preserved) session=s1 reason=ready_eligible_silent_heal"));
  EXPECT_EQ(e.state, SessionState::Ready);
  // The evaluation has already ended the turn and written its partial text to the journal, before
  // the action is passed on below.
  auto rows = load_messages("s1");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].content, "streamed");
  SessionCore m;
  stream_stall_watchdog(m, app, a);
  EXPECT_EQ(rec->named("session://runtime")[0].payload["state"], "ready");
  EXPECT_EQ(rec->events().back().name, "session://state");

  // A recorded stop reason with nothing pending ends at once, without an empty-run signal.
  e.state = SessionState::Streaming;
  e.turn.streaming_message_id = "m2";
  e.turn.deferred_completion = "end_turn";
  e.last_progress = t0 + 20s;
  // Only one second has passed against a limit of 600, so silence cannot be the cause of this end.
  a = evaluate_stream_stall(test::core_of(*core), e, app, 600, t0 + 21s);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->kind, StallAction::Kind::Healed);
  EXPECT_TRUE(rec->named("session://turn_empty_run").empty());
}

TEST_F(WatchdogTest, TheWatchdogPassesAtOnceAndEndsWithItsManager) {
  auto m = std::make_shared<SessionManager>();
  e.turn.open_tool_ids = {"a"};
  // The entry must be in the table before the start, because the next pass would be an hour away.
  tables(test::core_of(*m)).background.with([&](auto& tier) { tier.emplace("s1", e); });
  start_session_watchdog(test::core_of(m), app, std::chrono::hours(1));
  EXPECT_TRUE(rec->wait_for("session://tool_heartbeat"));  // the first pass does not wait a period
  // A weak pointer lets the test watch the core without keeping it alive.
  std::weak_ptr<SessionCore> weak = test::core_of(m);
  m.reset();
  // With the manager its timer goes, and the task that held the event handle.
  const auto deadline = Clock::now() + 10s;
  while (!(weak.expired() && rec.use_count() == 2) && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
  // The loop also leaves at its ten-second deadline, so both conditions are checked again here.
  EXPECT_TRUE(weak.expired());
  EXPECT_EQ(rec.use_count(), 2);
}

}  // namespace
}  // namespace morvet
