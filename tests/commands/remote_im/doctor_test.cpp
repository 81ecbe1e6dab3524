// The remote IM doctor command: sorted keys, the supported kinds and the watchdog and rate figures.
#include <gtest/gtest.h>

#include "remote_im/doctor.hpp"
#include "remote_im/state.hpp"
#include "support/command_bodies.hpp"

namespace morvet {
namespace {

// Checks the doctor report through its command and by calling remote_im_doctor_report with a fixed
// time. The second way makes the retry countdown exact, since it is worked out from that time and
// the global BRIDGE_NEXT_RETRY_AT. The globals outlive a test, so the destructor sets them back to
// zero; the first test expects zeros and would otherwise depend on the order of the tests.
class RemoteImDoctorTest : public test::CommandBodiesTest {
 protected:
  ~RemoteImDoctorTest() override {
    BRIDGE_RESTART_ATTEMPT = 0;
    BRIDGE_NEXT_RETRY_AT = 0;
  }
};

TEST_F(RemoteImDoctorTest, ReportThroughTheCommand) {
  auto r = call("remote_im_doctor");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["instances"], 0) << "no channels.json";
  EXPECT_EQ((*r)["enabledWithCreds"], 0);
  std::vector<std::string> keys;
  for (const auto& [k, v] : r->items()) keys.push_back(k);
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  EXPECT_EQ(keys.size(), 10u);
  EXPECT_EQ((*r)["channelsSupported"].size(), 15u);
  EXPECT_EQ((*r)["channelsSupported"][0], "feishu");
  EXPECT_EQ((*r)["channelsSupported"][14], "wps-agentspace");
  EXPECT_EQ((*r)["channelProtocols"]["telegram"], (Json{{"protocol", "telegram-getupdates"}, {"real", true}}));
  EXPECT_EQ((*r)["channelProtocols"]["lark"]["protocol"], "feishu-ws-long-connection");
  EXPECT_EQ((*r)["scanSupported"], Json::array({"feishu", "lark", "weixin"}));
  EXPECT_EQ((*r)["resilience"].dump(),
            R"({"backoffCapSecs":60,"nextRetrySecs":0,"rateGlobal":40,"ratePerChat":8,"rateWindowSecs":60,"restartAttempt":0})");
  EXPECT_TRUE((*r)["inProcess"].get<bool>());
  EXPECT_FALSE((*r)["nodeRemoteBridge"].get<bool>());
}

TEST_F(RemoteImDoctorTest, CountsAndWatchdogFigures) {
  // Only instance a is both enabled and has credentials, so three instances give an
  // enabledWithCreds of 1.
  test::write_file(remote_im_dir() / "channels.json", R"({"instances":[
    {"id":"a","enabled":true,"hasCredentials":true,"channel":"telegram","name":"n","options":null,"acl":null,"projectScope":null,"presenter":"auto","status":"configured"},
    {"id":"b","enabled":true,"hasCredentials":false,"channel":"telegram","name":"n","options":null,"acl":null,"projectScope":null,"presenter":"auto","status":"configured"},
    {"id":"c","enabled":false,"hasCredentials":true,"channel":"telegram","name":"n","options":null,"acl":null,"projectScope":null,"presenter":"auto","status":"configured"}]})");
  BRIDGE_RESTART_ATTEMPT = 3;
  BRIDGE_NEXT_RETRY_AT = 1000;
  // With a retry due at 1000 and the time at 990, the wait is 10 seconds. At 2000 it stops at 0
  // instead of wrapping round as an unsigned subtraction would.
  SortedJson at = remote_im_doctor_report(990);
  EXPECT_EQ(at["instances"], 3);
  EXPECT_EQ(at["enabledWithCreds"], 1);
  EXPECT_EQ(at["resilience"]["restartAttempt"], 3);
  EXPECT_EQ(at["resilience"]["nextRetrySecs"], 10);
  EXPECT_EQ(remote_im_doctor_report(2000)["resilience"]["nextRetrySecs"], 0) << "a past retry time";
  // The difference no longer fits in 32 bits, so the wait is capped at the largest 32-bit unsigned
  // value.
  BRIDGE_NEXT_RETRY_AT = UINT64_MAX;
  EXPECT_EQ(remote_im_doctor_report(0)["resilience"]["nextRetrySecs"], 4294967295u);
}

}  // namespace
}  // namespace morvet
