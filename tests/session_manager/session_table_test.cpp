// Session states, snapshots, the busy test, preferences and the limits' clamps.
#include <gtest/gtest.h>

#include <thread>

#include "agent_config/permission_policy.hpp"
#include "session_manager/core_access.hpp"
#include "session_manager/idle_recycle.hpp"
#include "session_manager/manager.hpp"
#include "session_manager/process.hpp"
#include "session_manager/process_fingerprint.hpp"
#include "session_manager/process_limit.hpp"
#include "session_manager/prompt_task.hpp"
#include "session_manager/resolved_prefs.hpp"
#include "session_manager/spawn_options.hpp"
#include "session_manager/tables.hpp"
#include "session_manager/watchdog.hpp"
#include "stores/settings.hpp"
#include "support/recording_emitter.hpp"
#include "support/temp_home.hpp"
#include "support/unguarded_tier.hpp"

namespace morvet {
namespace {

using test::HomeTest;
using test::ScopedEnv;

// Baseline for the entry tests: an entry that has an id and a title and is idle. new_session_entry
// starts an entry in Connecting, which counts as busy, so the state is set to Ready here; each
// test then changes just what it examines.
SessionEntry ready_entry(const std::string& id) {
  SessionMeta meta;
  meta.id = id;
  meta.title = "T";
  SessionEntry e = new_session_entry(id, "label", meta);
  e.state = SessionState::Ready;
  return e;
}

TEST(SessionTable, EmptySnapshotIsExact) {
  // Clears the variable for this scope, so a value set in the environment of the test run cannot
  // choose the backend checked below.
  ScopedEnv acp("MORVET_GUI_ACP", std::nullopt);
  auto m = std::make_shared<SessionManager>();
  // Comparing the dumped text pins the order of the keys and the explicit nulls as well as the
  // values; a lookup key by key would miss a reordered or dropped field.
  EXPECT_EQ(Json(build_session_snapshot(test::core_of(*m))).dump(),
            R"({"sessionId":null,"agentSessionId":null,"state":"idle","lastError":null,"streamingMessageId":null,)"
            R"("backend":"morvet_agent_stdio","modelId":null,"projectPath":null,"title":""})");
  // The same manager now reports another backend, so the variable is read when the snapshot is
  // built, and its case does not matter. This guard is destroyed before the outer one, so the two
  // settings unwind in the right order.
  ScopedEnv mock("MORVET_GUI_ACP", "MoCk");
  EXPECT_EQ(Json(build_session_snapshot(test::core_of(*m)))["backend"], "mock_acp");
}

TEST(SessionTable, SnapshotOfEntryKeepsKeyOrderAndError) {
  SessionEntry e = ready_entry("s1");
  e.last_error = SessionError{SessionErrorCode::PROCESS_LIMIT, "full"};
  e.project_path = "/p";
  // An entry without a manager is enough here. The error code is written by name, "PROCESS_LIMIT",
  // and ids that were never set stay in the text as null.
  Json j = build_runtime_snapshot(e);
  EXPECT_EQ(j.dump(),
            R"({"sessionId":"s1","agentSessionId":null,"state":"ready","lastError":{"code":"PROCESS_LIMIT",)"
            R"("message":"full"},"streamingMessageId":null,"backend":"morvet_agent_stdio","modelId":null,)"
            R"("projectPath":"/p","title":"T"})");
}

// A transition checks the current state before it changes anything. A refusal returns an error
// naming the transition and the state it was tried from, and leaves the entry as it was.
TEST(SessionTable, GuardedTransitions) {
  SessionEntry e = ready_entry("s");
  e.state = SessionState::Streaming;
  auto st = begin_stream(e);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "invalid transition: begin_stream from Streaming");
  EXPECT_EQ(e.state, SessionState::Streaming);

  e.state = SessionState::Ready;
  e.last_error = SessionError{SessionErrorCode::AUTH_FAILED, "old"};
  // The refused call carries a newer error, yet "old" must survive: a late connect failure may not
  // overwrite the error of a session that is already Ready.
  st = connect_failed(e, SessionError{SessionErrorCode::CLI_NOT_FOUND, "new"});
  EXPECT_EQ(st.error(), "invalid transition: connect_failed from Ready");
  EXPECT_EQ(e.last_error->message, "old");

  e.state = SessionState::Disconnected;
  EXPECT_EQ(fail_with(e, SessionError{}).error(), "invalid transition: fail_with from Disconnected");

  // Connecting is accepted: the same call now stores the error and moves the entry to
  // Disconnected.
  e.state = SessionState::Connecting;
  EXPECT_TRUE(connect_failed(e, SessionError{SessionErrorCode::CLI_NOT_FOUND, "x"}));
  EXPECT_EQ(e.state, SessionState::Disconnected);
  EXPECT_EQ(e.last_error->code, SessionErrorCode::CLI_NOT_FOUND);
}

TEST(SessionTable, BusyTable) {
  struct Case {
    const char* what;
    std::function<void(SessionEntry&)> set;
    bool busy;
  };
  // Each row makes one change to a ready entry, so a busy result can only come from that change. A
  // permission id alone does not count, while the AwaitingPermission state does; plan and ask-user
  // requests count by their ids, even in Ready.
  const Case cases[] = {
      {"idle ready", [](SessionEntry&) {}, false},
      {"prompt in flight", [](SessionEntry& e) { e.turn.prompt_in_flight = true; }, true},
      {"connecting", [](SessionEntry& e) { e.state = SessionState::Connecting; }, true},
      {"streaming", [](SessionEntry& e) { e.state = SessionState::Streaming; }, true},
      {"awaiting", [](SessionEntry& e) { e.state = SessionState::AwaitingPermission; }, true},
      {"streaming message", [](SessionEntry& e) { e.turn.streaming_message_id = "m"; }, true},
      {"open tool", [](SessionEntry& e) { e.turn.open_tool_ids.insert("t"); }, true},
      {"deferred completion", [](SessionEntry& e) { e.turn.deferred_completion = "end_turn"; }, true},
      {"plan request", [](SessionEntry& e) { e.plan_request_id = 3; }, true},
      {"ask-user request", [](SessionEntry& e) { e.ask_user_request_id = 4; }, true},
      {"permission id alone", [](SessionEntry& e) { e.permission_request_id = 5; }, false},
      {"disconnected", [](SessionEntry& e) { e.state = SessionState::Disconnected; }, false},
  };
  for (const auto& c : cases) {
    // A fresh entry for each row keeps one row's change from making the next one busy.
    SessionEntry e = ready_entry("s");
    c.set(e);
    EXPECT_EQ(session_is_busy(e), c.busy) << c.what;
  }
}

TEST(SessionTable, FailedTurnDropKeepsPermissionRequestAndState) {
  SessionEntry e = ready_entry("s");
  e.state = SessionState::AwaitingPermission;
  e.permission_request_id = 9;
  e.turn.text = "abc";
  e.plan_request_id = 1;
  e.turn.open_tool_ids.insert("t");
  e.submitted = true;
  // Clears what belongs to the failed turn, here its text, open tools and plan request. The
  // permission request, the state and the submitted flag stay, so a caller that wants those
  // changed must do it separately.
  drop_failed_turn(e);
  EXPECT_EQ(e.permission_request_id, 9u);
  EXPECT_EQ(e.state, SessionState::AwaitingPermission);
  EXPECT_TRUE(e.turn.text.empty());
  EXPECT_FALSE(e.plan_request_id);
  EXPECT_TRUE(e.turn.open_tool_ids.empty());
  EXPECT_TRUE(e.submitted);
}

TEST(SessionTable, PolicyTable) {
  struct Case {
    const char* text;
    PermissionPolicy policy;
  };
  // Blanks at the ends, letter case and a mix of hyphens and underscores do not prevent a match,
  // and several words may lead to one policy. Unknown or empty text falls back to Ask, so a
  // misspelt setting never grants approval.
  const Case cases[] = {
      {" Allow-For_Session ", PermissionPolicy::AllowForSession},
      {"YOLO", PermissionPolicy::AlwaysApprove},
      {"bypass_permissions", PermissionPolicy::AlwaysApprove},
      {"guardian", PermissionPolicy::AutoReview},
      {"sometimes", PermissionPolicy::Ask},
      {"", PermissionPolicy::Ask},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_permission_policy(c.text), c.policy) << c.text;
}

TEST(SessionTable, SandboxProfiles) {
  EXPECT_EQ(parse_sandbox_profile(" Read-Only "), std::optional<std::string>("read-only"));
  // These words, and empty text, name no profile of their own; the empty result lets the resolver
  // go on to its fallback.
  for (const char* t : {"inherit", "app-default", "none", ""}) EXPECT_FALSE(parse_sandbox_profile(t)) << t;
  // With "inherit" first and no second value, nothing names a profile and "workspace" results. In
  // the next check the second argument wins over "strict" and is lowercased too.
  EXPECT_EQ(resolve_sandbox_profile(std::string("inherit"), std::nullopt), "workspace");
  EXPECT_EQ(resolve_sandbox_profile(std::string("strict"), std::string("DEVBOX")), "devbox");
}

// Process limits are held to 1 through 32 and idle minutes to 1 through 1440, which is one day.
// Zero therefore means the minimum, not "off" or "unlimited", and values inside the range pass
// unchanged.
TEST(SessionTable, Clamps) {
  EXPECT_EQ(effective_process_limit(0), 1u);
  EXPECT_EQ(effective_process_limit(100), 32u);
  EXPECT_EQ(effective_process_limit(8), 8u);
  EXPECT_EQ(effective_idle_minutes(0), 1u);
  EXPECT_EQ(effective_idle_minutes(5000), 1440u);
  EXPECT_EQ(effective_idle_minutes(30), 30u);
}

TEST(SessionTable, ReuseMismatchText) {
  ProcessFingerprint t{PermissionPolicy::Ask, std::string("high"), std::string("workspace"), false, "sig"};
  // With a live process and equal fingerprints there is no reason to list, and the text is "?"
  // instead of being empty.
  EXPECT_EQ(describe_reuse_mismatch(t, true, t), "?");
  ProcessFingerprint p = t;
  p.effort = "low";
  p.policy = PermissionPolicy::Deny;
  // Reasons are joined in a fixed order, with the first argument's value on the left: p has deny
  // and low, t has ask and high.
  EXPECT_EQ(describe_reuse_mismatch(p, false, t), "dead, policy deny≠ask, effort low≠high");
  // Starting again from t removes the earlier differences, so only the two set next may appear. A
  // missing sandbox profile reads as "off", and signatures are reported as different without being
  // quoted.
  p = t;
  p.sandbox_profile.reset();
  p.spawn_signature = "other";
  EXPECT_EQ(describe_reuse_mismatch(p, true, t), "sandbox off≠workspace, spawn options differ");
}

// Adds nothing to HomeTest but a suite name; these tests read and write stored settings and
// session records.
class ComposerPrefs : public HomeTest {};

TEST_F(ComposerPrefs, ScopesAndPolicies) {
  ScopedEnv acp("MORVET_GUI_ACP", std::nullopt);
  auto prefs = resolve_composer_prefs(std::nullopt, std::nullopt);
  EXPECT_EQ(Json(prefs).dump(),
            R"({"modelId":"morvet-2.1","effort":"high","mode":"agent","permissionPolicy":"ask","scope":"global","source":"global"})");

  // Settings are stored untidy on purpose: " Session " must still select session scope, and "yolo"
  // must come out as "always_approve".
  ASSERT_TRUE(update_settings([](AppSettings& s) {
    s.composerPrefsScope = " Session ";
    s.permissionPolicy = "yolo";
    return Status{};
  }));
  auto rec = create_session_record(std::nullopt, std::string("c"), false);
  ASSERT_TRUE(rec);
  SessionMeta m = *rec;
  // Blank session values count as unset. The model falls back to "morvet-2.1" and the policy of
  // three spaces to the global "yolo", while effort keeps the session's "low". The source still
  // reads "session", although two fields came from elsewhere.
  m.modelId = "";
  m.effort = "low";
  m.permissionPolicy = "   ";
  // The resolver receives only the id, so the changed record has to be stored before it is called.
  ASSERT_TRUE(upsert_session_meta(m));
  prefs = resolve_composer_prefs(std::nullopt, m.id);
  EXPECT_EQ(prefs.scope, "session");
  EXPECT_EQ(prefs.source, "session");
  EXPECT_EQ(prefs.modelId, "morvet-2.1");
  EXPECT_EQ(prefs.effort, "low");
  EXPECT_EQ(prefs.permissionPolicy, "always_approve");
}

TEST_F(ComposerPrefs, AgentModelId) {
  EXPECT_EQ(resolve_agent_model_id("   "), "morvet-2.1");
  EXPECT_EQ(resolve_agent_model_id("ZIVO"), "morvet-2.1");
  // Case matters for this name: "zivo-fast" maps to the default, whereas " Zivo-fast " in the next
  // check is only trimmed and passes through, as an unknown name does.
  EXPECT_EQ(resolve_agent_model_id("zivo-fast"), "morvet-2.1");
  EXPECT_EQ(resolve_agent_model_id(" Zivo-fast "), "Zivo-fast");
  EXPECT_EQ(resolve_agent_model_id("gpt-x"), "gpt-x");
}

TEST(SessionTable, ProcessLimitMessage) {
  // The message states the limit in force, so a setting of 100 is reported as 32.
  EXPECT_EQ(process_limit_message(100),
            "Agent process limit reached (max 32 concurrent). Idle parked chats were already reclaimed; stop a running "
            "turn or raise the limit in Settings → Runtime → Process pool.");
}

}  // namespace
}  // namespace morvet

namespace morvet {
namespace {

TEST(SessionTable, DescribeSessionProcess) {
  auto m = std::make_shared<SessionManager>();
  EXPECT_FALSE(m->describe_session_process("none"));
  ParkedProcess p;
  p.process_label = "lbl";
  p.session_id = "pk";
  p.permission_policy = PermissionPolicy::AutoReview;
  p.needs_prior_context = true;
  // The map key and session_id agree, and the parked table is reached through with(), which hands
  // the tier to the callback.
  tables(test::core_of(*m)).parked.with([&](auto& tier) { tier["pk"] = p; });
  auto d = m->describe_session_process("pk");
  ASSERT_TRUE(d);
  // A parked entry without a process is still described, as Ready but not alive, and
  // needs_prior_context appears as needsHistoryBootstrap.
  EXPECT_EQ(d->dump(),
            R"({"agentAlive":false,"agentSessionId":null,"backend":"morvet_agent_stdio","cwd":null,"effort":null,)"
            R"("lastError":null,"mode":null,"modelId":null,"needsHistoryBootstrap":true,"openToolCount":0,)"
            R"("permissionPolicy":"auto_review","processId":"lbl","projectPath":null,"promptInFlight":false,)"
            R"("slot":"parked","state":"Ready","streamingMessageId":null,"toolsThisTurn":0})");
  SessionMeta meta;
  meta.id = "lv";
  test::unguarded(tables(test::core_of(*m)).live) = new_session_entry("lv", "l2", meta);
  test::unguarded(tables(test::core_of(*m)).live)->turn.open_tool_ids = {"a", "b"};
  auto live = m->describe_session_process("lv");
  EXPECT_EQ((*live)["slot"], "live");
  // No state was assigned, so this is the one new_session_entry gives. The tool count of 2 comes
  // from the two ids inserted above.
  EXPECT_EQ((*live)["state"], "Connecting");
  EXPECT_EQ((*live)["openToolCount"], 2);
}

TEST_F(HomeTest, IdleRecyclingPassesAtOnceAndEndsWithItsManager) {
  SessionTimings timings;
  // With an hour between ticks, a prune seen within ten seconds can only come from the pass made
  // at the start.
  timings.idle_tick = std::chrono::hours(1);
  auto m = std::make_shared<SessionManager>(timings);
  auto rec = std::make_shared<test::RecordingEmitter>();
  ParkedProcess dead;  // no process: the first pass prunes it
  dead.session_id = "pk";
  // The entry must be in place before the loop starts; if the first pass missed it, the next would
  // be an hour away.
  tables(test::core_of(*m)).parked.with([&](auto& tier) { tier["pk"] = dead; });
  start_idle_recycle_loop(test::core_of(m), rec);
  auto parked_left = [&] { return tables(test::core_of(*m)).parked.with([](auto& parked) { return parked.size(); }); };
  // One deadline covers both waits. When it passes, the loops end and the checks after them report
  // the failure, so the test cannot hang.
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (parked_left() != 0 && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(parked_left(), 0u);
  // Watches the manager without keeping it alive, which shows whether the loop still owns it after
  // the reset below.
  std::weak_ptr<SessionManager> weak = m;
  m.reset();
  // Another thread may let go of its references slightly later, so the test polls. A count of 1
  // means only the local rec is left.
  while (!(weak.expired() && rec.use_count() == 1) && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(weak.expired());
  EXPECT_EQ(rec.use_count(), 1);  // the timer's task, which held the event handle, went with the manager
}

// The exit stops both periodic passes while the manager still lives: nothing of them is left running.
TEST_F(HomeTest, StoppingThePeriodicPassesEndsThemWhileTheManagerLives) {
  SessionTimings timings;
  timings.idle_tick = std::chrono::hours(1);
  auto m = std::make_shared<SessionManager>(timings);
  auto rec = std::make_shared<test::RecordingEmitter>();
  start_idle_recycle_loop(test::core_of(m), rec);
  start_session_watchdog(test::core_of(m), rec);
  // Proves that the started tasks hold the emitter; without this, the count of 1 below would also
  // pass if nothing had started.
  EXPECT_GT(rec.use_count(), 1);
  m->stop_periodic_passes();
  // Checked without waiting, so the stop call must have released both tasks by the time it
  // returns.
  EXPECT_EQ(rec.use_count(), 1);  // both timers' tasks, which held the event handle, are gone
}

TEST(SessionTable, ReleaseLiveSlotAnnouncesBusyAsStreaming) {
  auto m = std::make_shared<SessionManager>();
  auto rec = std::make_shared<test::RecordingEmitter>();
  SessionMeta meta;
  meta.id = "s";
  test::unguarded(tables(test::core_of(*m)).live) = new_session_entry("s", "l", meta);
  // A new entry is Connecting and would count as busy; Disconnected is neither busy nor ready,
  // which selects the silent path.
  test::unguarded(tables(test::core_of(*m)).live)->state = SessionState::Disconnected;
  release_live_slot(test::core_of(*m), rec);
  EXPECT_TRUE(rec->events().empty());  // not busy, not ready: nothing announced
  EXPECT_FALSE(test::unguarded(tables(test::core_of(*m)).live));
  // The slot is empty after the release, so prompting the same id is refused. Only the start of
  // the message is compared, leaving its ending free to change.
  EXPECT_TRUE(ensure_promptable(test::core_of(*m), rec, "s")
                  .error()
                  .starts_with("CONNECT_FAILED: chat s has no live agent process"));
}

}  // namespace
}  // namespace morvet
