// The cloud device commands, and the token transport rule shared by the device, bot and membership
// clients.
#include <gtest/gtest.h>

#include "account/membership.hpp"
#include "device_link/link_fixture.hpp"
#include "support/command_bodies.hpp"

namespace morvet {
namespace {

using test::kDevicesRoute;
using test::kHeartbeatRoute;
using test::kPollRoute;

// Runs the device commands and the other clients that carry a token against a local service, then
// checks what was sent and what is left on disk. Two files set the starting state: sign_in()
// writes the session and store_link() the device record, and the tests combine or leave them out
// to reach each branch. Comparing the request count before and after a call shows whether it sent
// anything.
class DeviceCommands : public test::CommandBodiesTest {
 protected:
  void sign_in() {
    MembershipSession s;
    s.sessionToken = "tok-C";
    test::write_file(membership_session_path(), membership_session_json(s).dump());
  }
  // The slash in the id makes the unlink test prove that the id is encoded in the query, where it
  // must appear as dev%2F1.
  void store_link() { ASSERT_TRUE(save_device_link({"dev/1", "sec", "Mac", "2025-01-01T00:00:00+00:00", std::nullopt})); }
  test::FakeMembership svc_;
};

TEST_F(DeviceCommands, SyncDecodesOpenCardsOrRefusesTheWholeCall) {
  sign_in();
  store_link();
  svc_.route(kHeartbeatRoute, {{200, "{}"}});
  svc_.route(kPollRoute, {{200, "{}"}});
  auto empty = call("cloud_device_sync", {{"args", Json::object()}});
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ((*empty)["error"], nullptr);
  EXPECT_EQ((*empty)["deviceId"], "dev/1");
  const auto before = svc_.requests().size();
  // A string, a null and a card with nothing but an id are each refused. A null is therefore not
  // the same as leaving openCards out, which the call above shows to be accepted.
  for (const Json& cards : {Json("x"), Json(nullptr), Json::array({Json{{"id", "only"}}})}) {
    auto r = call("cloud_device_sync", {{"args", {{"openCards", cards}}}});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("invalid args `args` for command `cloud_device_sync`: ")) << r.error();
  }
  EXPECT_EQ(svc_.requests().size(), before) << "refused before any work";
}

TEST_F(DeviceCommands, UnlinkAsksTheServiceThenRemovesTheRecordWhateverItSays) {
  // Without a session: no request, the file goes.
  store_link();
  // The answer keeps its full shape with nothing linked: the three device fields are present as
  // null.
  auto r = call("cloud_device_unlink");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->dump(), R"({"signedIn":false,"linked":false,"deviceId":null,"deviceName":null,"lastHeartbeatAt":null})");
  EXPECT_TRUE(svc_.requests().empty());
  EXPECT_FALSE(std::filesystem::exists(device_link_path()));

  sign_in();
  // Whether the service answers with success or with an error, the local record goes and the call
  // succeeds. Each pass stores the record again because the one before removed it.
  for (int status : {204, 500, 0}) {
    store_link();
    svc_.route(kDevicesRoute, {{status, ""}});
    auto after = call("cloud_device_unlink");
    ASSERT_TRUE(after) << after.error();
    EXPECT_EQ((*after)["signedIn"], true);
    EXPECT_EQ((*after)["linked"], false);
    EXPECT_FALSE(std::filesystem::exists(device_link_path())) << status;
    const auto last = svc_.requests().back();
    EXPECT_EQ(last.method, "DELETE");
    EXPECT_EQ(last.target, "/api/membership/devices?id=dev%2F1");
    EXPECT_EQ(last.header("authorization"), "Bearer tok-C");
    // Unlinking is authorised by the session token alone; the device secret is not sent along.
    EXPECT_FALSE(last.has_header("x-tavo-device-secret"));
  }
  // Signed in but with no record there is no device id to name, so the count must stay the same
  // while the call still succeeds.
  const auto count = svc_.requests().size();
  auto no_file = call("cloud_device_unlink");
  ASSERT_TRUE(no_file);
  EXPECT_EQ((*no_file)["linked"], false);
  EXPECT_EQ(svc_.requests().size(), count);
}

// A plain-http base to another computer is refused by every client that carries a token, before the
// request leaves; the device record is untouched.
TEST_F(DeviceCommands, PlainHttpToAnotherHostIsRefusedBeforeAnyTokenIsSent) {
  sign_in();
  store_link();
  // Both bases are replaced until the end of the test, so the membership, bot and device calls
  // below all meet the refused address.
  test::ScopedEnv membership("MORVET_MEMBERSHIP_API_BASE", "http://10.255.255.1:9");
  test::ScopedEnv bot("MORVET_BOT_API_BASE", "http://10.255.255.1:9/bot");
  const std::string refused = "refusing to send credentials to http://10.255.255.1";
  auto me = fetch_membership_me("tok-C");
  ASSERT_FALSE(me);
  // The refusal may stand anywhere in the membership error, while the bot and sync errors must
  // begin with it.
  EXPECT_NE(me.error().find(refused), std::string::npos) << me.error();
  auto threads = call("bot_threads_list");
  ASSERT_FALSE(threads);
  EXPECT_TRUE(threads.error().starts_with(refused)) << threads.error();
  // With the record removed, sync still returns an answer and puts the refusal in its error field.
  // It must not leave a new record behind.
  std::filesystem::remove(device_link_path());
  auto sync = call("cloud_device_sync", {{"args", Json::object()}});
  ASSERT_TRUE(sync);
  EXPECT_TRUE((*sync)["error"].get<std::string>().starts_with(refused)) << (*sync)["error"];
  EXPECT_FALSE(std::filesystem::exists(device_link_path()));
  // With a record in place the same refusal shows up as a failed heartbeat, so the text is the
  // general one and does not name the host.
  store_link();
  auto beat = call("cloud_device_sync", {{"args", Json::object()}});
  EXPECT_EQ((*beat)["error"], "heartbeat: network error");
}

}  // namespace
}  // namespace morvet
