// The sync step against the membership service on 127.0.0.1: registration, heartbeat with the
// projection, poll, task report, and what the result says after each kind of failure.
#include <gtest/gtest.h>

#include <thread>

#include "device_link/link_fixture.hpp"
#include "device_link/sync.hpp"
#include "stores/projects.hpp"

namespace morvet {
namespace {

using test::DeviceLinkTest;
using test::kDevicesRoute;
using test::kHeartbeatRoute;
using test::kPollRoute;
using test::registered;

// Runs complete sync steps against a local service: registration if no link is stored, then
// heartbeat with the projection, poll, and a report for a received task. A test prepares the
// session, the record and the replies first, calls sync_cloud_device(), and then compares the
// result with the requests that arrived and the record on disk. A failed registration ends the
// step, but a failed heartbeat still lets the poll run and its error is the one kept. The last
// test runs two steps at once, which must share one registration.
ProposedAction sync_card(const std::string& id, const std::string& status = "open") {
  ProposedAction c;
  c.schema = kProposedActionSchema;
  c.id = id;
  c.kind = "k";
  c.title = "t";
  c.why = "w";
  c.action = "a";
  c.status = status;
  c.source = "src";
  c.workspaceID = "ws";
  c.sourceKey = "sk";
  c.createdAt = "2025-01-01T00:00:00+00:00";
  c.root = "/r";
  return c;
}

class Sync : public DeviceLinkTest {
 protected:
  // Saves n projects whose directories really exist. Each was opened one second after the one
  // before, so the highest number is the most recent.
  void projects(size_t n) {
    std::vector<Project> list;
    for (size_t i = 0; i < n; ++i) {
      const auto dir = home_.root() / ("p" + std::to_string(i));
      std::filesystem::create_directories(dir);
      Project p;
      p.id = "id" + std::to_string(i);
      p.name = "P" + std::to_string(i);
      p.path = dir.string();
      p.lastOpenedAt = UtcTime(std::chrono::seconds(1700000000 + i));
      list.push_back(p);
    }
    ASSERT_TRUE(save_projects(list));
  }
  void poll_reply(const std::string& body, int status = 200) { svc_.route(kPollRoute, {{status, body}}); }
};

TEST_F(Sync, WithoutSessionNothingIsSentEvenWithALink) {
  store_link();
  // A link is stored, yet the result says it is not linked: without a session the record is not
  // even reported.
  const Json r = cloud_device_sync_result_json(sync_cloud_device({}));
  EXPECT_EQ(r.dump(), R"({"signedIn":false,"linked":false,"deviceId":null,"deviceName":null,)"
                      R"("lastHeartbeatAt":null,"error":null,"decisions":[],"task":null})");
  EXPECT_TRUE(svc_.requests().empty());
}

TEST_F(Sync, RegistersThenSendsHeartbeatPollAndTaskReportWithDeviceHeaders) {
  sign_in();
  // One more than the 40 workspaces a projection carries, so the limit is reached.
  projects(41);
  svc_.route(kDevicesRoute, {registered("dev 1", "sec-1")});
  // The body is not JSON on purpose: the heartbeat succeeds on its status alone.
  svc_.route(kHeartbeatRoute, {{200, "not read"}});
  // Only c1 and c3 survive. "Approve" fails on its capital letter, the third entry has no proposal
  // id, and 7 is not an object. The bad entries do not spoil the good ones.
  poll_reply(R"({"proposalDecisions":[{"proposalId":"c1","decision":"approve","decidedAt":"2025-02-02"},
                {"proposalId":"c2","decision":"Approve"},{"decision":"defer"},7,
                {"proposalId":"c3","decision":"dismiss","workspaceId":"ws"}],
                "task":{"id":"t/1","prompt":"do it"}})");
  // The slash in the task id has to be escaped, or it would split the path and miss this route.
  svc_.route("/api/membership/tasks/t%2F1/status", {{200, "{}"}});
  std::vector<ProposedAction> cards;
  for (int i = 0; i < 25; ++i) cards.push_back(sync_card("c" + std::to_string(i)));
  // Inserted at the front, so c0 moves to index 1 and is the card that gets the conversation id
  // below. Of the 26 cards, 25 are open.
  cards.insert(cards.begin(), sync_card("shut", "Open"));
  cards[1].conversationID = "conv";

  const CloudDeviceSyncResult r = sync_cloud_device(cards);
  EXPECT_EQ(r.error, std::nullopt);
  EXPECT_TRUE(r.linked);
  EXPECT_EQ(r.deviceId, "dev 1");
  ASSERT_TRUE(r.lastHeartbeatAt);
  EXPECT_TRUE(r.lastHeartbeatAt->ends_with("+00:00"));
  // The time returned is the one saved, so the next status view shows the same value.
  EXPECT_EQ(load_device_link()->lastHeartbeatAt, r.lastHeartbeatAt);
  ASSERT_EQ(r.decisions.size(), 2u);
  EXPECT_EQ(cloud_device_sync_result_json(r)["decisions"].dump(),
            R"([{"proposalId":"c1","decision":"approve","workspaceId":null,"decidedAt":"2025-02-02"},)"
            R"({"proposalId":"c3","decision":"dismiss","workspaceId":"ws","decidedAt":null}])");
  ASSERT_TRUE(r.task);
  EXPECT_EQ(cloud_device_sync_result_json(r)["task"].dump(), R"({"id":"t/1","prompt":"do it","reported":"failed"})");

  // Every device request: POST, the id and secret headers, the credentials in the body.
  const auto all = svc_.requests();
  ASSERT_EQ(all.size(), 4u);
  // Starts at 1 because request 0 is the registration, which is not made with the device's
  // credentials.
  for (size_t i = 1; i < all.size(); ++i) {
    EXPECT_EQ(all[i].method, "POST");
    EXPECT_EQ(all[i].header("x-tavo-device-id"), "dev 1");
    EXPECT_EQ(all[i].header("x-tavo-device-secret"), "sec-1");
    EXPECT_FALSE(all[i].has_header("authorization"));
    EXPECT_EQ(body_of(all[i])["deviceId"], "dev 1");
    EXPECT_EQ(body_of(all[i])["deviceSecret"], "sec-1");
  }
  const Json beat = body_of(sent_to(kHeartbeatRoute).at(0));
  EXPECT_EQ(beat["hostLabel"], "This computer \u00b7 Morvet GUI");
  EXPECT_EQ(beat["mobileProtocol"], 2);
  EXPECT_EQ(beat["capabilities"], Json::array({"proposals", "inbox"}));
  const Json& proj = beat["projection"];
  EXPECT_EQ(proj["workspaces"].size(), 40u);
  EXPECT_EQ(proj["workspaces"][0]["id"], "id40") << "the order load_projects gives";
  EXPECT_EQ(proj["workspaces"][0]["conversationCount"], 0);
  // Project 40 was opened at 1700000000 + 40 seconds, and 1700000000 is 22:13:20 UTC on that day.
  EXPECT_EQ(proj["workspaces"][0]["lastActiveAt"], "2023-11-14T22:14:00+00:00");
  // One of the 25 open cards is cut, as the projection carries at most 24.
  EXPECT_EQ(proj["proposals"].size(), 24u);
  EXPECT_EQ(proj["proposals"][0]["id"], "c0") << "a status other than exactly open is not sent";
  EXPECT_EQ(proj["proposals"][0]["conversationId"], "conv");
  // A card without a conversation omits the key rather than sending null.
  EXPECT_FALSE(proj["proposals"][1].contains("conversationId"));
  // The card's local root path stays on this machine.
  EXPECT_FALSE(proj["proposals"][0].contains("root"));
  EXPECT_EQ(proj["meta"].dump(), R"({"mobileProtocol":2,"capabilities":["proposals","inbox"],"appVersion":"0.2.6",)"
                                 R"("platform":"macos","product":"morvet-gui"})");
  EXPECT_EQ(body_of(sent_to(kPollRoute).at(0))["waitMs"], 0);
  const Json report = body_of(sent_to("/api/membership/tasks/t%2F1/status").at(0));
  // The task is not run: the step answers at once with a failure and an explanation for the user.
  EXPECT_EQ(report["status"], "failed");
  EXPECT_EQ(report["resultSummary"],
            "Morvet GUI mirrors Inbox cards to your phone but does not run cloud tasks yet. Pick your tavo device for "
            "Run on Mac.");
}

TEST(DeviceProjection, WorkspaceRootsAndEligibility) {
  Project p;
  p.id = "a";
  p.pathOk = true;
  // Backslashes become slashes and trailing separators are removed, which leaves the bare root "/"
  // as an empty string.
  for (auto [path, want] : {std::pair{"C:\\work\\app\\", "C:/work/app"}, std::pair{"/srv/app//", "/srv/app"},
                            std::pair{"/", ""}}) {
    p.path = path;
    EXPECT_EQ(workspace_projection_entry(p)["rootPath"], want) << path;
  }
  Project gone = p, sys = p;
  gone.pathOk = false;
  sys.system = true;
  // A project with a bad path and a system project are both left out, so only the plain one
  // counts.
  EXPECT_EQ(build_device_projection({gone, sys, p}, {})["workspaces"].size(), 1u);
}

TEST_F(Sync, HeartbeatUnauthorizedTwiceReRegistersOnceAndStillPolls) {
  sign_in();
  store_link("dev-old", "sec-old");
  svc_.route(kDevicesRoute, {registered("dev-new", "sec-new")});
  // One staged reply serves both heartbeats, so the one after the new registration is refused as
  // well.
  svc_.route(kHeartbeatRoute, {{401, "{}"}});
  poll_reply(R"({"proposalDecisions":[{"proposalId":"c1","decision":"defer"}],"task":null})");
  const CloudDeviceSyncResult r = sync_cloud_device({});
  EXPECT_EQ(r.error, "heartbeat HTTP 401");
  EXPECT_TRUE(r.linked);
  EXPECT_EQ(r.deviceId, "dev-new");
  EXPECT_EQ(r.lastHeartbeatAt, std::nullopt) << "the new record has had no heartbeat";
  EXPECT_EQ(r.decisions.size(), 1u);
  // A second 401 must not start another registration, or a service that keeps refusing would hold
  // the step in a loop.
  EXPECT_EQ(sent_to(kDevicesRoute).size(), 1u);
  EXPECT_EQ(body_of(sent_to(kDevicesRoute)[0])["deviceId"], "dev-old");
  const auto beats = sent_to(kHeartbeatRoute);
  ASSERT_EQ(beats.size(), 2u);
  // The repeated heartbeat must use the new secret, not the one loaded at the start of the step.
  EXPECT_EQ(beats[1].header("x-tavo-device-secret"), "sec-new");
  EXPECT_EQ(sent_to(kPollRoute).size(), 1u);
}

TEST_F(Sync, FailuresInStepOrder) {
  // In the second case both requests fail and the heartbeat's error is the one reported. In the
  // last the poll answers 200, but a body that cannot be decoded still counts as an error.
  struct Case {
    int heartbeat;  // 0: no reply
    int poll;
    std::string poll_body;
    std::string want;
    bool heartbeat_ok;
  } cases[] = {
      {0, 200, "{}", "heartbeat: network error", false},
      {503, 500, "{}", "heartbeat HTTP 503", false},
      {200, 500, "{}", "poll HTTP 500", true},
      {200, 200, "{not json", "", true},  // the decoder's text
  };
  sign_in();
  for (const auto& c : cases) {
    // Stored anew for each case, because a successful heartbeat overwrites the time that the
    // failing cases compare with.
    store_link("d1", "s1");
    svc_.route(kHeartbeatRoute, {{c.heartbeat, "{}"}});
    poll_reply(c.poll_body, c.poll);
    const CloudDeviceSyncResult r = sync_cloud_device({});
    ASSERT_TRUE(r.error);
    if (!c.want.empty()) {
      EXPECT_EQ(*r.error, c.want);
    }
    EXPECT_TRUE(r.linked);
    EXPECT_TRUE(r.decisions.empty());
    EXPECT_FALSE(r.task);
    if (!c.heartbeat_ok) {
      EXPECT_EQ(r.lastHeartbeatAt, "2025-01-02T00:00:00+00:00") << "the value stored before";
    }
  }
  // No reply to the heartbeat after a re-registration either.
  svc_.route(kHeartbeatRoute, {{401, "{}"}, {0, ""}});
  svc_.route(kDevicesRoute, {registered("d2", "s2")});
  // The error comes from the second heartbeat, not from the 401 that caused the registration.
  EXPECT_EQ(sync_cloud_device({}).error, "heartbeat: network error");
}

TEST_F(Sync, RegistrationFailureStopsTheStep) {
  sign_in();
  svc_.route(kDevicesRoute, {{401, "{}"}});
  const CloudDeviceSyncResult r = sync_cloud_device({});
  EXPECT_EQ(r.error, "signed_out");
  // The refusal does not sign the user out locally: the session is still there and only the link
  // is missing.
  EXPECT_TRUE(r.signedIn);
  EXPECT_FALSE(r.linked);
  // Just the registration was sent, with no heartbeat or poll after it.
  EXPECT_EQ(svc_.requests().size(), 1u);
}

TEST_F(Sync, TaskReportFailureStaysInReported) {
  sign_in();
  store_link();
  // No status route is staged, so the report in the first case ends in a 404. An empty id or a
  // numeric one drops the task instead, and nothing is reported.
  svc_.route(kHeartbeatRoute, {{200, "{}"}});
  for (auto [task, want] : {std::pair{R"({"id":"t1","prompt":5})", std::optional<std::string>("report error: task status HTTP 404")},
                            std::pair{R"({"id":"","prompt":"p"})", std::optional<std::string>()},
                            std::pair{R"({"id":7})", std::optional<std::string>()}}) {
    poll_reply(std::string(R"({"task":)") + task + "}");
    const auto before = svc_.requests().size();
    const CloudDeviceSyncResult r = sync_cloud_device({});
    // A failed report is noted in the task and does not make the step itself fail.
    EXPECT_EQ(r.error, std::nullopt);
    if (want) {
      ASSERT_TRUE(r.task);
      EXPECT_EQ(r.task->reported, *want);
      EXPECT_EQ(r.task->prompt, "");
      // Three requests are heartbeat, poll and report. Without a usable task it is only the first
      // two.
      EXPECT_EQ(svc_.requests().size(), before + 3);
    } else {
      EXPECT_FALSE(r.task) << task;
      EXPECT_EQ(svc_.requests().size(), before + 2);
    }
  }
}

// Two steps started together for an unlinked device: one registration, and the second step uses the
// record the first one saved.
TEST_F(Sync, OverlappingStepsRegisterOnce) {
  sign_in();
  test::MembershipReply slow = registered("d1", "s1");
  // Holds the first registration open for 200 ms, long enough for the other thread to arrive while
  // it is still running.
  slow.delay = std::chrono::milliseconds(200);
  // The second reply exists to expose a mistake: a step that registered again would come back with
  // d2.
  svc_.route(kDevicesRoute, {slow, registered("d2", "s2")});
  svc_.route(kHeartbeatRoute, {{200, "{}"}});
  poll_reply("{}");
  CloudDeviceSyncResult a, b;
  std::thread t1([&] { a = sync_cloud_device({}); });
  std::thread t2([&] { b = sync_cloud_device({}); });
  // Each thread writes its own result, and both are joined before either is read.
  t1.join();
  t2.join();
  EXPECT_EQ(sent_to(kDevicesRoute).size(), 1u);
  EXPECT_EQ(a.deviceId, "d1");
  EXPECT_EQ(b.deviceId, "d1");
  EXPECT_EQ(load_device_link()->deviceSecret, "s1");
  EXPECT_EQ(test::mode_bits(device_link_path()), 0600u);
}

}  // namespace
}  // namespace morvet
