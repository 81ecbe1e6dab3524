// The in-app scheduler and the automation runner against the session manager and its mock agent.
#include <gtest/gtest.h>

#include <thread>

#include "automations/runner.hpp"
#include "automations/scheduler.hpp"
#include "automations/store.hpp"
#include "commands/app_context.hpp"
#include "core/ids.hpp"
#include "session_manager/live_slot_seam.hpp"
#include "stores/message_journal.hpp"
#include "stores/projects.hpp"
#include "stores/sessions_index.hpp"
#include "support/recording_emitter.hpp"
#include "support/session_fixtures.hpp"
#include "support/temp_home.hpp"

namespace morvet {
namespace {

// Drives scheduler passes, slot claims and direct prompt runs through a session manager with a
// mock agent and a temporary home. A test stores automations with add, runs pass at a fixed UTC
// time, and then reads the outcome, the recorded events and the stored records. A fired turn goes
// on after the pass has returned, so wait_idle must come before its messages are read or another
// pass is expected to fire; a streaming session makes a pass answer "busy".
UtcTime at_utc(const char* text) { return *parse_rfc3339(text); }

class SchedulerTest : public test::HomeTest {
 protected:
  // The members are built before this body runs, so the mock setting is already in the environment
  // when the session manager is created.
  SchedulerTest() {
    app_->events = rec_;
    app_->sessions = std::make_shared<SessionManager>(test::quick_session_timings());
  }
  // A derived destructor's body runs before its members and base are destroyed, so app_ can still
  // be polled here.
  ~SchedulerTest() override {
    // Let a fired turn end before the home goes away.
    wait_idle();
  }
  // Polls for at most 500 * 10 ms, about 5 s, and then returns without reporting a failure. A turn
  // that hangs shows up in the assertions that follow the call.
  void wait_idle() {
    for (int i = 0; i < 500 && app_->sessions->any_session_busy(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  // Ids are unique per process: the claimed slots outlive a test.
  Automation add(const std::string& title, const std::string& time, std::optional<UtcTime> next = std::nullopt,
                 const std::string& frequency = "daily", std::optional<std::string> project = std::nullopt) {
    Automation a;
    a.id = make_uuid_v4();
    a.title = title;
    a.prompt = "Prompt of " + title;
    a.time = time;
    a.frequency = frequency;
    // Without a value the pass works out the slot from time and frequency and applies the 90 s
    // window. A stored slot in the past is due however late the pass is: 2025-06-01T00:00 still
    // fires at noon on the next day.
    a.nextRunAt = next;
    a.projectId = std::move(project);
    a.createdAt = utc_now();
    // The added seconds keep the update times apart even when two calls fall in the same clock
    // tick, so the newest-first order the tests rely on is definite.
    a.updatedAt = utc_now() + std::chrono::seconds(++order_);  // later ones are newer
    // EXPECT is needed because a fatal gtest assertion can't be used in a function that returns a
    // value.
    EXPECT_TRUE(update_automations([&](std::vector<Automation>& l) -> Result<bool> {
      l.push_back(a);
      return true;
    }));
    return a;
  }
  Automation stored(const std::string& id) {
    for (auto& a : load_automations()) {
      if (a.id == id) return a;
    }
    // Records the failure without stopping the test, which then goes on with the default
    // automation returned below.
    ADD_FAILURE() << "no automation " << id;
    return {};
  }
  void add_project(const std::string& id, const std::string& name, bool trusted, const fs::path& path) {
    // A failed ASSERT leaves this helper but not the calling test.
    ASSERT_TRUE(update_projects([&](std::vector<Project>& l) -> Result<bool> {
      Project p;
      p.id = id;
      p.name = name;
      p.path = path.string();
      p.trusted = trusted;
      l.push_back(p);
      return true;
    }));
  }
  // The clock is passed in as a function that returns one fixed instant, and the zone is fixed
  // too, so a slot at 09:00 is 09:00Z on any host.
  FireOutcome pass(const char* now) { return run_automation_scheduler(app_, {[t = at_utc(now)] { return t; }, "UTC"}); }

  test::ScopedEnv mock_{"MORVET_GUI_ACP", std::string("mock")};
  std::shared_ptr<test::RecordingEmitter> rec_ = std::make_shared<test::RecordingEmitter>();
  std::shared_ptr<AppContext> app_ = std::make_shared<AppContext>();
  int order_ = 0;
};

// The window reaches from under a second before the slot to less than 90 s after it. For 09:00,
// 08:59:59.5 and 09:01:29 (89 s late) fire, and 09:01:30 does not.
TEST_F(SchedulerTest, ASlotWithinTheLast90SecondsFiresAsAScheduledChat) {
  Automation a = add("Nightly", "09:00");
  EXPECT_EQ(pass("2025-06-02T09:01:30Z").kind, "none_due") << "90 s after the slot is too late";
  EXPECT_EQ(pass("2025-06-02T08:59:59.500Z").kind, "fired") << "less than a second ahead counts";
  wait_idle();
  // The run came half a second early, so the stored slot has to be tomorrow's. Storing today's
  // 09:00 would make the same slot due again ten seconds later.
  EXPECT_EQ(pass("2025-06-02T09:00:10Z").kind, "none_due") << "the next slot was stored";

  // The first automation now waits for the next day, which leaves this one as the only candidate.
  Automation b = add("Review", "09:00");
  auto out = pass("2025-06-02T09:01:29Z");
  ASSERT_EQ(out.kind, "fired") << out.error.value_or("");
  EXPECT_EQ(out.automation_id, b.id);
  auto ran = rec_->named("automation://ran");
  // The earlier run emitted an event as well, so this run's payload is the second.
  ASSERT_EQ(ran.size(), 2u);
  const Json& payload = ran[1].payload;
  // The session id is not known beforehand and is compared with itself; the comparison still fixes
  // the exact set of keys and the other values.
  EXPECT_EQ(payload, (Json{{"automationId", b.id}, {"title", "Review"}, {"sessionId", payload["sessionId"]},
                           {"oneshot", false}}));
  const std::string sid = payload["sessionId"].get<std::string>();
  wait_idle();
  auto rows = load_messages(sid);
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows[0].role, "user");
  EXPECT_EQ(rows[0].content, "[Scheduled: Review]\n\nPrompt of Review");
  auto index = load_sessions_index();
  auto meta = std::find_if(index.begin(), index.end(), [&](const SessionMeta& m) { return m.id == sid; });
  ASSERT_NE(meta, index.end());
  EXPECT_TRUE(meta->scheduled);
  EXPECT_EQ(meta->title, "Review");
  Automation after = stored(b.id);
  // lastRunAt holds the time of the pass, not the slot's 09:00, while nextRunAt goes back to the
  // regular time and does not carry the 89 s delay along.
  EXPECT_EQ(format_rfc3339_utc(*after.lastRunAt), "2025-06-02T09:01:29Z");
  EXPECT_EQ(format_rfc3339_utc(*after.nextRunAt), "2025-06-03T09:00:00Z");
}

TEST_F(SchedulerTest, NothingFiresWhileASessionStreams) {
  add("Due", "09:00", at_utc("2020-01-01T00:00:00Z"));
  SessionEntry e;
  e.session_id = "busy";
  e.state = SessionState::Streaming;
  // Puts a streaming entry straight into the live slot, so the manager looks busy without a turn
  // running. The automation is long overdue, so the busy session is what holds it back.
  LiveSlotSeam::with(*app_->sessions, [&](std::optional<SessionEntry>& live) { live = e; });
  EXPECT_EQ(pass("2025-06-02T09:00:00Z").kind, "busy");
  EXPECT_TRUE(rec_->events().empty());
  // Nothing would end this made-up turn, so it is removed before the destructor's wait_idle polls
  // for it.
  LiveSlotSeam::with(*app_->sessions, [](std::optional<SessionEntry>& live) { live.reset(); });
}

TEST_F(SchedulerTest, AFailingAutomationDoesNotStopTheNextOne) {
  add_project("p-ok", "Fine", true, home_.root());
  add_project("p-bad", "Secret", false, home_.root());
  // Both are due at once. The blocked one is added second and is therefore the newer, so the first
  // pass meets it before the working one.
  Automation ok = add("Works", "09:00", at_utc("2025-06-01T00:00:00Z"), "daily", "p-ok");
  Automation bad = add("Blocked", "09:00", at_utc("2025-06-01T00:00:00Z"), "daily", "p-bad");
  // One pass handles one automation: it returns with the error and does not go on to the other
  // that is due.
  auto first = pass("2025-06-02T12:00:00Z");
  EXPECT_EQ(first.kind, "error");
  EXPECT_EQ(first.automation_id, bad.id) << "the newest is looked at first";
  EXPECT_EQ(first.error, "project not trusted: Secret");
  auto errors = rec_->named("automation://error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].payload, (Json{{"automationId", bad.id}, {"title", "Blocked"},
                                     {"error", "project not trusted: Secret"}, {"oneshot", false}}));
  EXPECT_EQ(stored(bad.id).nextRunAt, at_utc("2025-06-01T00:00:00Z")) << "a failed run changes nothing stored";
  // The failed automation is still due by its stored slot, and its back-off is what lets the other
  // one through 30 s later. Five minutes after the failure it is tried first again.
  auto second = pass("2025-06-02T12:00:30Z");
  EXPECT_EQ(second.kind, "fired") << second.error.value_or("");
  EXPECT_EQ(second.automation_id, ok.id);
  wait_idle();
  // After its back-off the failing one is tried again.
  EXPECT_EQ(pass("2025-06-02T12:05:00Z").automation_id, bad.id);
}

// The store's claim: the slot moves on before the run (so no pass finds it due again, in this
// process or after a restart), a second claim of it is refused, and a failed run gives back exactly
// what the claim changed unless the record was changed since.
TEST_F(SchedulerTest, AClaimMovesTheSlotOnAndAFailedRunGivesItBack) {
  // This copy keeps the old slot and is passed to each claim below, while the stored record moves
  // on.
  const Automation a = add("Claimed", "09:00", at_utc("2025-06-01T00:00:00Z"));
  auto claim = claim_automation_slot(a, at_utc("2025-06-03T09:00:00Z"), false);
  // Two levels are checked: the outer result says whether the store worked, the inner optional
  // whether the slot was taken. A refused claim is therefore a success with an empty optional, as
  // the next claim shows.
  ASSERT_TRUE(claim && *claim);
  EXPECT_EQ(stored(a.id).nextRunAt, at_utc("2025-06-03T09:00:00Z"));
  auto again = claim_automation_slot(a, at_utc("2025-06-03T09:00:00Z"), false);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again) << "the slot was taken already";
  EXPECT_EQ(pass("2025-06-02T12:00:00Z").kind, "none_due");
  ASSERT_TRUE(release_automation_slot(**claim));
  // Comparing the JSON of the whole record covers every field it writes, so a release that left a
  // trace there would fail.
  EXPECT_EQ(Json(stored(a.id)), Json(a));

  // The old copy can be claimed again because the release restored the slot it names.
  claim = claim_automation_slot(a, at_utc("2025-06-03T09:00:00Z"), false);
  ASSERT_TRUE(claim && *claim);
  ASSERT_TRUE(set_automation_enabled(a.id, false));
  // The release reports success although it restores nothing: the record was edited after the
  // claim, so it stays off and keeps the June 3 slot.
  ASSERT_TRUE(release_automation_slot(**claim));
  EXPECT_FALSE(stored(a.id).enabled) << "a change made since the claim is kept";
  EXPECT_EQ(stored(a.id).nextRunAt, at_utc("2025-06-03T09:00:00Z"));

  const Automation once = add("Once claimed", "09:00", at_utc("2025-06-01T00:00:00Z"), "once");
  // With no next slot and the last argument true, the claim itself clears the slot and switches
  // the automation off, before any run.
  auto taken = claim_automation_slot(once, std::nullopt, true);
  ASSERT_TRUE(taken && *taken);
  EXPECT_FALSE(stored(once.id).enabled);
  EXPECT_EQ(stored(once.id).nextRunAt, std::nullopt);
}

TEST_F(SchedulerTest, AOnceAutomationIsSwitchedOffAndClearedAfterItsRun) {
  Automation a = add("Once", "09:00", at_utc("2025-06-01T00:00:00Z"), "Once");
  ASSERT_EQ(pass("2025-06-02T12:00:00Z").kind, "fired");
  Automation after = stored(a.id);
  EXPECT_FALSE(after.enabled);
  EXPECT_EQ(after.nextRunAt, std::nullopt);
  EXPECT_EQ(after.lastRunAt, at_utc("2025-06-02T12:00:00Z"));
  wait_idle();
  // This is 30 s after the next day's 09:00, inside the window, so a daily automation would fire
  // here. The wait before it matters, since a running turn would give "busy" instead.
  EXPECT_EQ(pass("2025-06-03T09:00:30Z").kind, "none_due");
}

TEST_F(SchedulerTest, ADisabledAutomationNeverFires) {
  // The slot is years overdue, which leaves the switched-off state as the one reason not to fire.
  Automation a = add("Off", "09:00", at_utc("2020-01-01T00:00:00Z"));
  ASSERT_TRUE(set_automation_enabled(a.id, false));
  EXPECT_EQ(pass("2025-06-02T12:00:00Z").kind, "none_due");
}

TEST_F(SchedulerTest, RunnerTitlesProjectsAndModels) {
  auto& m = *app_->sessions;
  // A blank title falls back to "Scheduled". An unknown project id is no error and is stored with
  // the session, unlike a known project whose folder is missing, which is refused below.
  auto sid = run_automation_prompt(
      {"hello", std::string("no-such-project"), std::string("m-1"), std::nullopt, "   ", std::nullopt}, rec_, m);
  ASSERT_TRUE(sid) << sid.error();
  wait_idle();
  auto index = load_sessions_index();
  ASSERT_EQ(index.size(), 1u);
  EXPECT_EQ(index[0].title, "Scheduled");
  EXPECT_EQ(index[0].projectId, "no-such-project");
  EXPECT_EQ(index[0].modelId, "m-1");
  EXPECT_EQ(index[0].effort, std::nullopt);

  add_project("gone", "Gone", true, home_.root() / "missing");
  EXPECT_EQ(
      run_automation_prompt({"x", std::string("gone"), std::nullopt, std::nullopt, "T", std::nullopt}, rec_, m).error(),
      "project path missing: Gone");
  // The count is still 1 from the first run, so the path is checked before a session is left in
  // the index.
  EXPECT_EQ(load_sessions_index().size(), 1u) << "nothing created";
}

TEST_F(SchedulerTest, AConnectThatFailsLeavesNoSession) {
  test::ScopedEnv real("MORVET_GUI_ACP", std::nullopt);  // no agent CLI on the empty PATH
  auto r =
      run_automation_prompt({"x", std::nullopt, std::nullopt, std::nullopt, "T", std::nullopt}, rec_, *app_->sessions);
  ASSERT_FALSE(r);
  // The connection may fail at once or fail to become ready, so either prefix is accepted.
  EXPECT_TRUE(r.error().rfind("connect failed: ", 0) == 0 || r.error().rfind("connect not ready: ", 0) == 0)
      << r.error();
  EXPECT_TRUE(load_sessions_index().empty());
}

TEST_F(SchedulerTest, ASendThatFailsRemovesTheEmptySession) {
  // The prompt is whitespace alone. The "send failed" prefix shows that the connection stage was
  // passed, so a session existed by then and has to be removed again.
  auto r = run_automation_prompt({"  \n", std::nullopt, std::nullopt, std::nullopt, "T", std::nullopt}, rec_,
                                 *app_->sessions);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "send failed: empty message");
  EXPECT_TRUE(load_sessions_index().empty());
}

TEST(OneshotMode, ArgumentAndEnvironment) {
  // The flag counts at any position, the first included, but it must be the whole argument:
  // "--fire-due-schedules=1" is not recognised.
  EXPECT_TRUE(is_fire_due_schedules_oneshot({"morvet-gui", "--fire-due-schedules"}));
  EXPECT_TRUE(is_fire_due_schedules_oneshot({"--fire-due-schedules", "x"}));
  EXPECT_FALSE(is_fire_due_schedules_oneshot({"morvet-gui", "--fire-due-schedules=1"}));
  // Spaces around the value are ignored. Case is not ignored in general: "YES" and "TRUE" switch
  // the mode on, "Yes" and "True" do not.
  for (auto [value, on] : std::vector<std::pair<const char*, bool>>{
           {" yes ", true}, {"1", true}, {"TRUE", true}, {"YES", true}, {"Yes", false}, {"True", false},
           {"0", false}, {"", false}}) {
    test::ScopedEnv env("ZIVO_FIRE_DUE_SCHEDULES", std::string(value));
    // No flag is passed, so the answer comes from the environment value alone.
    EXPECT_EQ(is_fire_due_schedules_oneshot({"morvet-gui"}), on) << "'" << value << "'";
  }
}

TEST_F(SchedulerTest, RunnerStatusBeforeAnyTick) {
  add("A", "09:00");
  Automation off = add("B", "09:00");
  ASSERT_TRUE(set_automation_enabled(off.id, false));
  Json s = automation_runner_status();
  // The keys are collected in the order the object yields them, so the comparison fixes their
  // order as well as their names.
  std::vector<std::string> keys;
  for (const auto& [k, v] : s.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"running", "lastTickAt", "tickIntervalSecs", "windowRequired",
                                            "processRequired", "enabledCount", "keepTrayForSchedules", "oneshotMode",
                                            "honesty"}));
  EXPECT_EQ(s["enabledCount"], 1);
  EXPECT_EQ(s["tickIntervalSecs"], 30);
  EXPECT_EQ(s["oneshotMode"], false);
  EXPECT_EQ(s["keepTrayForSchedules"], true);
  EXPECT_EQ(s["honesty"].get<std::string>().rfind("Schedules tick only while this app process is alive", 0), 0u);
  // lastTickAt is read as a string only after a tick has been recorded.
  record_scheduler_tick();
  const std::string last = automation_runner_status()["lastTickAt"].get<std::string>();
  // The zone is written as "+00:00", not as the "Z" that format_rfc3339_utc gives. The length test
  // comes first because size() - 6 would wrap around on a shorter text.
  EXPECT_TRUE(last.size() > 6 && last.substr(last.size() - 6) == "+00:00") << last;
}

}  // namespace
}  // namespace morvet
