// The always-on tick: baselines, due occurrences, cards, the fire state, the heartbeat and failures.
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "always_on_fixture.hpp"
#include "automations/always_on.hpp"
#include "automations/tick.hpp"
#include "core/process.hpp"
#include "support/unprivileged.hpp"

namespace morvet {
namespace {

using namespace test;

// Runs the always-on tick at fixed instants and checks what it leaves on disk: cards in the spool
// folder, the lastFired map in state.json and the heartbeat. A test usually adds automations,
// registers their roots, seeds a lastFired member under the key root|slug and then ticks, since
// that member decides which occurrence is due next. The later tests break the folders, overlap
// ticks in threads, and run the daemon loop and the built binary.
class TickTest : public AlwaysOnTest {
 protected:
  // The zone is fixed to UTC, so "daily at 09:00" means 09:00Z whatever zone the machine is in.
  // The result is the number of cards proposed, or the error text.
  Result<size_t> tick(const char* now) { return collect_due_automations(utc_at(now), "UTC"); }
};

TEST_F(TickTest, NothingRegisteredStillWritesStateAndHeartbeat) {
  auto n = tick("2025-06-02T09:00:00Z");
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ(*n, 0u);
  // The file is compared byte for byte: two-space indent, an empty map still written, and no
  // newline at the end.
  EXPECT_EQ(read_file(automations_dir() / "state.json"), "{\n  \"lastFired\": {}\n}");
  auto beat = read_heartbeat();
  ASSERT_TRUE(beat);
  EXPECT_EQ(beat->pid, static_cast<uint32_t>(::getpid()));
  // Milliseconds are written even when the instant has none.
  EXPECT_EQ(beat->lastTickAt, "2025-06-02T09:00:00.000Z");
  EXPECT_TRUE(fs::is_directory(spool()));
}

TEST_F(TickTest, AFirstSightingOnlySetsTheBaseline) {
  add_automation("daily-report", "daily at 09:00");
  register_roots({{root_, "p1"}});
  // 09:00 has already passed at 09:30, but without a member there is nothing to count from, so the
  // tick stores its own time and proposes nothing.
  ASSERT_EQ(*tick("2025-06-02T09:30:00.250Z"), 0u);
  EXPECT_TRUE(spool_cards().empty());
  EXPECT_EQ(read_fire_state().lastFired.at(root_ + "|daily-report"), "2025-06-02T09:30:00.250Z");
  EXPECT_EQ(read_heartbeat()->runnableAutomations, 1u);
  EXPECT_EQ(read_heartbeat()->registeredWorkspaces, 1u);
}

TEST_F(TickTest, ADailyOccurrenceBecomesOneCard) {
  add_automation("daily-report", "daily at 09:00");
  register_roots({{root_, "p1"}});
  // Seeding 08:00 skips the baseline step and makes 09:00 the first due time, which 08:59 has not
  // reached and 09:00:30 has.
  set_member("daily-report", "2025-06-02T08:00:00.000Z");
  ASSERT_EQ(*tick("2025-06-02T08:59:00Z"), 0u);
  ASSERT_EQ(*tick("2025-06-02T09:00:30Z"), 1u);
  auto cards = spool_cards();
  ASSERT_EQ(cards.size(), 1u);
  const Json& c = cards[0];
  std::vector<std::string> keys;
  for (const auto& [k, v] : c.items()) keys.push_back(k);
  // The keys are compared as a sequence, so the order in which the card is written matters as well
  // as the set of names.
  EXPECT_EQ(keys, (std::vector<std::string>{"schema", "id", "kind", "title", "why", "action", "status", "source",
                                            "workspaceID", "sourceKey", "createdAt", "root"}));
  EXPECT_EQ(c["schema"], "tavo.proposed-action.v1");
  EXPECT_EQ(c["id"].get<std::string>().size(), 36u);
  // The card's id is also its file name in the spool.
  EXPECT_TRUE(fs::exists(spool() / (c["id"].get<std::string>() + ".json")));
  EXPECT_EQ(c["kind"], "automation_due");
  EXPECT_EQ(c["title"], "Automation due: daily-report job");
  EXPECT_EQ(c["why"], "Scheduled daily at 09:00 \u00b7 came due at 09:00 while Morvet was not watching.");
  EXPECT_EQ(c["action"],
            "Approve to run it now as one Agent turn, defer to be asked again, or dismiss this occurrence.\n\nDo the thing.");
  EXPECT_EQ(c["status"], "open");
  EXPECT_EQ(c["source"], "morvet-guid.schedule");
  EXPECT_EQ(c["workspaceID"], "p1");
  // The key carries the due instant, 09:00:00, while createdAt below carries the tick's own time,
  // 09:00:30.
  EXPECT_EQ(c["sourceKey"], "automation#daily-report#2025-06-02T09:00:00.000Z");
  EXPECT_EQ(c["createdAt"], "2025-06-02T09:00:30.000Z");
  EXPECT_EQ(c["root"], root_);
  // The member moves to the tick's time, not to the due time. Counting on from 09:00:30 still
  // gives 09:00 the next day.
  EXPECT_EQ(read_fire_state().lastFired.at(root_ + "|daily-report"), "2025-06-02T09:00:30.000Z");

  EXPECT_EQ(*tick("2025-06-02T09:01:00Z"), 0u) << "a proposed occurrence is not proposed again";
  EXPECT_EQ(*tick("2025-06-03T08:59:59Z"), 0u);
  EXPECT_EQ(*tick("2025-06-03T09:00:00Z"), 1u) << "equality counts as due";
}

TEST_F(TickTest, AGapOfDaysGivesOneCardForTheFirstMissedOccurrence) {
  add_automation("daily-report", "daily at 09:00");
  register_roots({{root_, "p1"}});
  set_member("daily-report", "2025-06-02T08:00:00.000Z");  // a Monday
  // Four occurrences were missed, Monday to Thursday at 09:00. The one card is for Monday's, the
  // first after the member, and the member then jumps to Thursday 10:00, so the next card is due
  // on Friday at 09:00.
  ASSERT_EQ(*tick("2025-06-05T10:00:00Z"), 1u);           // Thursday
  auto cards = spool_cards();
  ASSERT_EQ(cards.size(), 1u);
  EXPECT_EQ(cards[0]["sourceKey"], "automation#daily-report#2025-06-02T09:00:00.000Z");
  EXPECT_EQ(*tick("2025-06-06T08:59:00Z"), 0u);
  EXPECT_EQ(*tick("2025-06-06T09:00:00Z"), 1u);
}

TEST_F(TickTest, NextDueAfterTable) {
  struct Case {
    ProfileSchedule schedule;
    const char* last;
    // Empty means that no next occurrence is expected at all.
    std::optional<const char*> next;
    const char* zone = "UTC";
  };
  // The third weekly value is a set of days in which 2 is Monday: from Sunday 1 June the answer is
  // the 2nd. The next occurrence is strictly later than the member, so a member at exactly 09:00
  // gives the following day. In summer 07:30 in Berlin is 05:30Z.
  const std::vector<Case> cases = {
      {ScheduleDaily{9, 0}, "2025-06-02T08:00:00Z", "2025-06-02T09:00:00Z"},
      {ScheduleDaily{9, 0}, "2025-06-02T09:00:00Z", "2025-06-03T09:00:00Z"},
      {ScheduleWeekly{9, 0, {2}}, "2025-06-02T10:00:00Z", "2025-06-09T09:00:00Z"},  // Monday 10:00: next Monday
      {ScheduleWeekly{9, 0, {2}}, "2025-06-01T10:00:00Z", "2025-06-02T09:00:00Z"},
      {ScheduleWeekly{9, 0, {9}}, "2025-06-02T10:00:00Z", "2025-06-09T10:00:00Z"},  // no day matches: 7 days
      {ScheduleEvery{3600}, "2025-06-02T10:00:00Z", "2025-06-02T11:00:00Z"},
      {ScheduleEvery{INT64_MAX / 2}, "2025-06-02T10:00:00Z", std::nullopt},
      {ScheduleDaily{7, 30}, "2025-06-02T05:00:00Z", "2025-06-02T05:30:00Z", "Europe/Berlin"},
      // 02:30 does not exist on the day the clock jumps: exactly one day after the member.
      {ScheduleDaily{2, 30}, "2025-03-29T01:30:00Z", "2025-03-30T01:30:00Z", "Europe/Berlin"},
  };
  for (const auto& c : cases) {
    auto next = next_due_after(c.schedule, utc_at(c.last), c.zone);
    if (!c.next) {
      EXPECT_FALSE(next) << c.last;
    } else {
      ASSERT_TRUE(next) << c.last;
      // Both sides are formatted, so a mismatch prints as two readable instants.
      EXPECT_EQ(format_rfc3339_utc(*next), format_rfc3339_utc(utc_at(*c.next))) << c.last << " " << c.zone;
    }
  }
  // Hour 24 is no time of day, and the given instant comes back unchanged, seconds included.
  EXPECT_EQ(at_local_time(utc_at("2025-06-02T10:11:12Z"), 24, 0, "UTC"), utc_at("2025-06-02T10:11:12Z"));
}

TEST_F(TickTest, OnlyRunnableMorvetAutomationsAreCountedAndProposed) {
  // Only "ok" can run. The others are switched off, have a schedule text that names no schedule,
  // have a blank prompt, or sit in another folder.
  add_automation("ok", "every 1h");
  add_automation("off", "every 1h", "Do it.", "enabled: false\n");
  add_automation("nosched", "whenever");
  add_automation("blank", "every 1h", "   ");
  add_automation("foreign", "every 1h", "Do it.", "", ".tavo");
  register_roots({{root_, "p1"}});
  // Each one gets a member two hours old. Without it the tick would only set baselines, and a
  // wrongly accepted automation would show no card.
  for (const char* slug : {"ok", "off", "nosched", "blank", "foreign"}) set_member(slug, "2025-06-02T08:00:00.000Z");
  ASSERT_EQ(*tick("2025-06-02T10:00:00Z"), 1u);
  // Both 09:00 and 10:00 have come due by 10:00, and the card names the earlier one.
  EXPECT_EQ(spool_cards()[0]["sourceKey"], "automation#ok#2025-06-02T09:00:00.000Z");
  EXPECT_EQ(read_heartbeat()->runnableAutomations, 1u);
  EXPECT_EQ(read_fire_state().lastFired.at(root_ + "|off"), "2025-06-02T08:00:00.000Z") << "members stay untouched";
}

TEST_F(TickTest, ARootListedTwiceIsCountedTwiceButProposedOnce) {
  add_automation("hourly", "every 1h", std::string(1000, 'x'));
  // Both entries lead to the same member key, root|hourly. The first entry proposes the card and
  // moves the member, so the second finds nothing due, yet the heartbeat counts both.
  register_roots({{root_, "first"}, {root_, "second"}});
  set_member("hourly", "2025-06-02T08:00:00.000Z");
  ASSERT_EQ(*tick("2025-06-02T09:00:00Z"), 1u);
  auto cards = spool_cards();
  ASSERT_EQ(cards.size(), 1u);
  EXPECT_EQ(cards[0]["workspaceID"], "first");
  // 93 characters of fixed text, two line breaks and the cut prompt make 495.
  EXPECT_EQ(cards[0]["action"].get<std::string>().size(), 93u + 2u + 400u) << "the prompt is cut to 400 characters";
  EXPECT_EQ(read_heartbeat()->runnableAutomations, 2u);
  EXPECT_EQ(read_heartbeat()->registeredWorkspaces, 2u);
}

TEST_F(TickTest, AnUnreadableMemberKeepsTheAutomationSilent) {
  add_automation("hourly", "every 1h");
  register_roots({{root_, "p1"}});
  set_member("hourly", "not a time");
  // A member that cannot be read is not treated as missing, which would overwrite it with a new
  // baseline, nor as long overdue, which would propose a card.
  EXPECT_EQ(*tick("2025-06-09T09:00:00Z"), 0u);
  EXPECT_EQ(read_fire_state().lastFired.at(root_ + "|hourly"), "not a time");
}

TEST_F(TickTest, AReadOnlySpoolFailsAndLeavesTheStateForTheNextTick) {
  // Root ignores permission bits, so the read-only folder would stop nothing if the body ran as
  // root.
  test::run_unprivileged(home_.root(), [&] {
    add_automation("hourly", "every 1h");
    register_roots({{root_, "p1"}});
    set_member("hourly", "2025-06-02T08:00:00.000Z");
    fs::create_directories(spool());
    // The folder can still be listed and entered, so the failure comes only when a card is to be
    // created in it.
    fs::permissions(spool(), fs::perms::owner_read | fs::perms::owner_exec);
    const std::string state_before = read_file(automations_dir() / "state.json");
    auto failed = tick("2025-06-02T09:00:00Z");
    // Write access is restored before the first assertion, because a failing ASSERT leaves the
    // lambda at once and would keep the folder read-only.
    fs::permissions(spool(), fs::perms::owner_all);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "Permission denied");
    // The member is still 08:00, and that is why the tick ten seconds later finds the same 09:00
    // occurrence.
    EXPECT_EQ(read_file(automations_dir() / "state.json"), state_before);
    EXPECT_FALSE(read_heartbeat());
    EXPECT_EQ(*tick("2025-06-02T09:00:10Z"), 1u) << "the next tick proposes the same occurrence";
    EXPECT_EQ(spool_cards()[0]["sourceKey"], "automation#hourly#2025-06-02T09:00:00.000Z");
  });
}

TEST_F(TickTest, ASpoolThatCannotBeCreatedWritesNothing) {
  add_automation("hourly", "every 1h");
  register_roots({{root_, "p1"}});
  set_member("hourly", "2025-06-02T08:00:00.000Z");
  // A plain file at the spool's path makes creating the folder fail, before any card is tried.
  write_file(spool(), "a file where the folder should be");
  const std::string state_before = read_file(automations_dir() / "state.json");
  auto failed = tick("2025-06-02T09:00:00Z");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().find("spool"), std::string::npos) << "the system's text alone: " << failed.error();
  EXPECT_EQ(read_file(automations_dir() / "state.json"), state_before);
  EXPECT_FALSE(read_heartbeat());
  // Only the blocking file is removed; the next tick has to create the folder itself.
  fs::remove(spool());
  EXPECT_EQ(*tick("2025-06-02T09:00:10Z"), 1u);
}

TEST_F(TickTest, OverlappingTicksProposeAnOccurrenceOnce) {
  for (int i = 0; i < 8; ++i) add_automation("job-" + std::to_string(i), "every 1h");
  register_roots({{root_, "p1"}});
  for (int i = 0; i < 8; ++i) set_member("job-" + std::to_string(i), "2025-06-02T08:00:00.000Z");
  std::vector<std::thread> ticks;
  std::atomic<size_t> total{0};
  for (int t = 0; t < 4; ++t)
    ticks.emplace_back([&] {
      // The first tick to handle a job moves its member to 09:30, which puts the next due time at
      // 10:30. The other ticks, running at the same instant, must see that member, or the sum
      // exceeds 8.
      if (auto n = tick("2025-06-02T09:30:00Z")) total += *n;
    });
  for (auto& t : ticks) t.join();
  EXPECT_EQ(total.load(), 8u);
  EXPECT_EQ(spool_cards().size(), 8u);
}

TEST_F(TickTest, TheDaemonLoopLogsStartAndEveryFailedTick) {
  write_file(automations_dir(), "a file where the daemon's folder should be");
  LogCapture logs;
  int passes = 0;
  // The stop check answers true on its second call, after two ticks have failed. The run further
  // down stops at its first call and still leaves a heartbeat, so a tick comes before the check.
  run_daemon_loop(std::chrono::milliseconds(1), [&] { return ++passes == 2; },
                  [] { return utc_at("2025-06-02T09:00:00Z"); });
  EXPECT_TRUE(logs.contains("morvet-guid start version=morvet-guid/1"));
  const std::string failure = "morvet-guid tick failed e=" + collect_due_automations(utc_now()).error();
  const auto lines = logs.messages();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), failure), 2) << failure;
  fs::remove(automations_dir());
  passes = 0;
  run_daemon_loop(std::chrono::milliseconds(1), [&] { return ++passes == 1; },
                  [] { return utc_at("2025-06-02T09:00:00Z"); });
  EXPECT_EQ(read_heartbeat()->pid, static_cast<uint32_t>(::getpid()));
}

TEST_F(TickTest, TheBuiltBinaryInDaemonModeTicksAtOnce) {
  add_automation("hourly", "every 1h");
  register_roots({{root_, "p1"}});
  Command cmd(MORVET_GUI_EXE, {"--start-in-tray", "--daemon"});
  auto child = spawn(cmd);
  ASSERT_TRUE(child) << child.error();
  const bool ticked = wait_for_file_text(automations_dir() / "heartbeat.json", "morvet-guid/1");
  // The state is asked before the kill. The outer value says that the query worked, and the inner
  // one stays empty while the child runs.
  const auto still_running = child->try_wait();
  // The child is ended before any assertion can leave the test, so a failure does not leave a
  // daemon running.
  child->kill_and_reap();
  ASSERT_TRUE(ticked);
  EXPECT_TRUE(still_running && !*still_running) << "the daemon keeps running after its tick";
  EXPECT_EQ(read_heartbeat()->pid, static_cast<uint32_t>(child->pid()));
  EXPECT_EQ(read_heartbeat()->runnableAutomations, 1u);
  EXPECT_FALSE(fs::exists(home_.app_home() / "bridge.sock")) << "no application shell was built";
}

}  // namespace
}  // namespace morvet
