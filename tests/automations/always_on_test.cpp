// The always-on status and the proposal sync: heartbeat freshness, the four states, project
// registration, the spool's one-time delivery and the tick while the daemon is silent.
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "always_on_fixture.hpp"
#include "automations/always_on_status.hpp"
#include "automations/daemon_agent.hpp"
#include "automations/proposal_sync.hpp"

namespace morvet {
namespace {

using namespace test;

class AlwaysOnStatusTest : public AlwaysOnTest {
 protected:
  // Writes a heartbeat with fixed counts of 3 and 2 that need not agree with the registry; only
  // the tick time varies between tests.
  void beat(const std::string& last_tick) {
    ASSERT_TRUE(write_json_atomic(automations_dir() / "heartbeat.json",
                                  heartbeat_to_json(Heartbeat{4711, "morvet-guid/1", last_tick, 3, 2})));
  }
  LaunchdAgents launchd_;
};

TEST_F(AlwaysOnStatusTest, FreshnessIsBelow180WholeSeconds) {
  const UtcTime tick = utc_at("2025-06-02T09:00:00Z");
  const Heartbeat h{1, "morvet-guid/1", "2025-06-02T09:00:00.000Z", 0, 0};
  // Age is cut to whole seconds before comparing: 179.9 seconds counts as 179 and is fresh, while
  // 180 is not.
  EXPECT_TRUE(heartbeat_is_fresh(h, tick + std::chrono::milliseconds(179900)));
  EXPECT_FALSE(heartbeat_is_fresh(h, tick + std::chrono::seconds(180)));
  EXPECT_TRUE(heartbeat_is_fresh(h, tick - std::chrono::hours(1))) << "a tick in the future counts as fresh";
  // A space in place of the `T` and a numeric offset are read too; text that is no time at all
  // counts as stale.
  EXPECT_TRUE(heartbeat_is_fresh({1, "v", "2025-06-02 09:00:00+00:00", 0, 0}, tick));
  EXPECT_FALSE(heartbeat_is_fresh({1, "v", "yesterday", 0, 0}, tick));
}

// The state follows from two facts. Neither plist nor fresh heartbeat gives `stopped`, a heartbeat
// alone `app_tick`, both together `running`, and a plist with a stale heartbeat `installed`. The
// steps below change one fact at a time.
TEST_F(AlwaysOnStatusTest, FourStatesFromThePlistAndTheHeartbeat) {
  const UtcTime now = utc_at("2025-06-02T09:01:00Z");
  const fs::path plist = always_on_plist_path(launchd_);
  EXPECT_EQ(plist, home_.home() / "Library" / "LaunchAgents" / "com.morvet.gui.daemon.plist");
  EXPECT_EQ(build_always_on_status(launchd_, now).state, "stopped");
  beat("2025-06-02T09:00:00.000Z");
  EXPECT_EQ(build_always_on_status(launchd_, now).state, "app_tick");
  write_file(plist, "<plist/>");
  EXPECT_EQ(build_always_on_status(launchd_, now).state, "running");
  // 08:00 is 61 minutes before `now`, far past the limit.
  beat("2025-06-02T08:00:00.000Z");
  EXPECT_EQ(build_always_on_status(launchd_, now).state, "installed");
  // The file has to go first, because a folder cannot be created over it.
  fs::remove(plist);
  fs::create_directories(plist);
  EXPECT_FALSE(build_always_on_status(launchd_, now).installed) << "a folder is not an installed agent";
}

TEST_F(AlwaysOnStatusTest, TheRecordsJsonForm) {
  // Two registered roots against the heartbeat's 3 show that the outer `registeredWorkspaces` is
  // counted from the registry and the inner one is copied from the heartbeat.
  register_roots({{"/a", "p1"}, {"/b", "p2"}});
  beat("2025-06-02T09:00:00.000Z");
  const Json s = serialize_always_on_status(build_always_on_status(launchd_, utc_at("2025-06-02T09:00:10Z")));
  // The text is a format string, so literal braces are doubled and the lone `{}` takes the
  // executable's path.
  EXPECT_EQ(s.dump(), fmt::format(R"({{"state":"app_tick","installed":false,"heartbeatFresh":true,)"
                                  R"("heartbeat":{{"pid":4711,"version":"morvet-guid/1","lastTickAt":"2025-06-02T09:00:00.000Z",)"
                                  R"("registeredWorkspaces":3,"runnableAutomations":2}},"platform":"macos","supportsInstall":true,)"
                                  R"("label":"com.morvet.gui.daemon","executable":"{}","registeredWorkspaces":2}})",
                                  daemon_executable_path()));
  SystemdUserAgents systemd;
  EXPECT_EQ(build_always_on_status(systemd).platform, "linux");
  // One missing required member discards the whole heartbeat; it is not filled in with zero.
  write_file(automations_dir() / "heartbeat.json",
             R"({"pid":1,"version":"v","lastTickAt":"2025-06-02T09:00:00.000Z","registeredWorkspaces":0,"extra":1})");
  EXPECT_TRUE(build_always_on_status(launchd_).heartbeat == std::nullopt) << "runnableAutomations is required";
}

class ProposalSyncTest : public AlwaysOnStatusTest {
 protected:
  // The creation time is also part of the source key, so cards with different times have different
  // keys. The last two members are left unset.
  void spool_card(const std::string& name, const std::string& created_at, const std::string& id = "c") {
    ProposedAction card{"tavo.proposed-action.v1", id, "automation_due", "t", "w", "a", "open", "s", "p1",
                        "automation#x#" + created_at, created_at, std::nullopt, std::nullopt};
    write_file(spool() / name, proposed_action_to_json(card).dump());
  }
  // Time and zone are fixed, so freshness and due times do not depend on the machine.
  Result<AlwaysOnSyncResult> sync(const char* now = "2025-06-02T09:00:00Z") {
    return run_always_on_sync(launchd_, utc_at(now), "UTC");
  }
};

TEST_F(ProposalSyncTest, OnlyJsonCardsThatParseAreDeliveredOnceOldestFirst) {
  beat("2025-06-02T09:00:00.000Z");  // fresh: the sync does not tick
  spool_card("a.json", "2025-01-01T10:00:00.000Z", "late");
  spool_card("e.json", "2025-01-01T09:00:00.000Z", "early");
  // The suffix must be lowercase `.json` with a name before it, which rules out these three.
  spool_card("b.txt", "2025-01-01T08:00:00.000Z");
  spool_card(".json", "2025-01-01T08:00:00.000Z");
  spool_card("c.JSON", "2025-01-01T08:00:00.000Z");
  // The first file is cut-off JSON and the second repeats a member, which the strict parser
  // refuses.
  write_file(spool() / "d.json", "{\"schema\":");
  write_file(spool() / "f.json", R"({"schema":"s","schema":"t"})");
  auto r = sync();
  ASSERT_TRUE(r) << r.error();
  // Delivery order follows the creation time: `e.json` comes first although `a.json` sorts before
  // it by name.
  ASSERT_EQ(r->cards.size(), 2u);
  EXPECT_EQ(r->cards[0].id, "early");
  EXPECT_EQ(r->cards[1].id, "late");
  // Files that were not delivered stay in the spool, while delivered ones are removed; that
  // removal is what makes the second sync empty.
  for (const char* stays : {"b.txt", ".json", "c.JSON", "d.json", "f.json"}) EXPECT_TRUE(fs::exists(spool() / stays)) << stays;
  EXPECT_FALSE(fs::exists(spool() / "a.json"));
  EXPECT_TRUE(sync()->cards.empty()) << "a second sync returns none of the first's cards";
  // The two unset members are left out of the JSON, not written as null.
  EXPECT_EQ(serialize_always_on_sync(*r)["cards"][0].dump(),
            R"({"schema":"tavo.proposed-action.v1","id":"early","kind":"automation_due","title":"t","why":"w",)"
            R"("action":"a","status":"open","source":"s","workspaceID":"p1","sourceKey":"automation#x#2025-01-01T09:00:00.000Z",)"
            R"("createdAt":"2025-01-01T09:00:00.000Z"})");
}

TEST_F(ProposalSyncTest, ProjectsAreRegisteredByTheirNormalisedFolder) {
  beat("2025-06-02T09:00:00.000Z");
  // The trailing slash must be stripped before the folder is stored. A project at `/` is not
  // registered at all.
  add_project("p1", root_ + "/", true);
  add_project("root", "/", true);
  // An old entry under another spelling and one for a project that is no longer known: both must
  // vanish, since the sync rebuilds the registry from the projects.
  register_roots({{root_ + "/", "old"}, {"/gone", "p9"}});
  ASSERT_TRUE(sync());
  auto reg = load_workspace_registry();
  ASSERT_EQ(reg.workspaces.size(), 1u);
  EXPECT_EQ(reg.workspaces[0].root, root_);
  EXPECT_EQ(reg.workspaces[0].workspaceID, "p1");
  EXPECT_EQ(reg.workspaces[0].registeredAt, "2025-06-02T09:00:00.000Z");
  // A repeated sync renews the registration time and adds no second entry.
  ASSERT_TRUE(sync("2025-06-02T09:05:00Z"));
  EXPECT_EQ(load_workspace_registry().workspaces[0].registeredAt, "2025-06-02T09:05:00.000Z");
  EXPECT_EQ(load_workspace_registry().workspaces.size(), 1u);
}

TEST_F(ProposalSyncTest, AStaleHeartbeatMakesTheSyncTickAndDeliverAtOnce) {
  add_project("p1", root_, true);
  add_automation("hourly", "every 1h");
  // Last fired at 07:00 with an hourly schedule, the next due time is 08:00. At 09:00 two hours
  // have passed, yet one card appears, for 08:00.
  set_member("hourly", "2025-06-02T07:00:00.000Z");
  beat("2025-06-02T08:57:01.000Z");  // 179 s before the sync: fresh, no tick
  auto r = sync();
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->cards.empty());
  beat("2025-06-02T08:57:00.000Z");  // 180 s: stale
  r = sync();
  ASSERT_TRUE(r);
  ASSERT_EQ(r->cards.size(), 1u);
  EXPECT_EQ(r->cards[0].sourceKey, "automation#hourly#2025-06-02T08:00:00.000Z");
  EXPECT_EQ(r->status.state, "app_tick") << "the sync's own tick is the fresh heartbeat";
  // The tick ran inside the sync, so the heartbeat it left carries this process's id.
  EXPECT_EQ(r->status.heartbeat->pid, static_cast<uint32_t>(::getpid()));
}

TEST_F(ProposalSyncTest, OverlappingSyncsDeliverEachCardOnce) {
  // With a fresh heartbeat no sync ticks, so the 20 cards spooled here are the only ones.
  beat("2025-06-02T09:00:00.000Z");
  for (int i = 0; i < 20; ++i) spool_card(fmt::format("{}.json", i), "2025-01-01T10:00:00.000Z", std::to_string(i));
  // Atomic because four threads add to it at once.
  std::atomic<size_t> delivered{0};
  std::vector<std::thread> syncs;
  for (int t = 0; t < 4; ++t)
    syncs.emplace_back([&] {
      // Expectations are left to the main thread. A card delivered twice would push the sum above
      // 20, and a lost one would leave it below.
      if (auto r = sync()) delivered += r->cards.size();
    });
  for (auto& t : syncs) t.join();
  EXPECT_EQ(delivered.load(), 20u);
}

TEST_F(ProposalSyncTest, ARegistryThatCannotBeWrittenFailsWithTheSystemTextAndKeepsTheSpool) {
  spool_card("a.json", "2025-01-01T10:00:00.000Z");
  // A folder where the file belongs makes the write fail on any system, even for a privileged
  // user.
  fs::create_directories(automations_dir() / "workspaces.json");
  auto r = sync();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Is a directory");
  // The registry is written before cards are taken, so a failed sync loses none of them.
  EXPECT_TRUE(fs::exists(spool() / "a.json"));
}

}  // namespace
}  // namespace morvet
