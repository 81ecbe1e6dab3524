// Feishu and Lark registration by device code against fake accounts services on 127.0.0.1.
#include <gtest/gtest.h>

#include "remote_im/channels/fake_platform.hpp"
#include "remote_im/endpoint_override.hpp"
#include "remote_im/feishu_reg.hpp"
#include "support/temp_home.hpp"

namespace morvet {
namespace {

using test::CannedReply;

// Runs the device-code registration, begin and poll, against one local server that plays both the
// Feishu and the Lark accounts service. The endpoint override sends the two platforms to the path
// prefixes /fs and /lk of that server, so the path of a request shows which service was asked. A
// test scripts the replies for a path, makes the call, and checks both the returned value and the
// recorded requests. Replies have to be scripted before the call that uses them.
class FeishuRegistrationTest : public test::HomeTest {
 protected:
  FeishuRegistrationTest()
      : hosts_(Json{{"feishu_accounts", fake_.base() + "/fs"}, {"lark_accounts", fake_.base() + "/lk"}}) {}
  static constexpr const char* kFeishuPath = "/fs/oauth/v1/app/registration";
  static constexpr const char* kLarkPath = "/lk/oauth/v1/app/registration";

  // Declared before hosts_, because members are built in this order and the constructor needs
  // fake_.base() for the override's table. Swapping the two would read the server before it
  // exists.
  test::FakePlatform fake_;
  test::EndpointOverride hosts_;
  ScanNetwork net_;
};

TEST_F(FeishuRegistrationTest, BeginSendsInitThenBegin) {
  // The replies are used in order: the empty object answers init, the second answers begin.
  fake_.reply("POST", kLarkPath,
              {{200, "{}"},
               {200, R"({"device_code":"dc-1","verification_uri_complete":"https://v/1","interval":2.5,"expire_in":300})"}});
  auto r = feishu_registration_begin("lark", net_);
  ASSERT_TRUE(r) << r.error();
  // The fractional interval 2.5 is not passed on, the result says 5 seconds; expire_in is kept as
  // 300. Comparing the dump also fixes the field names and their order.
  EXPECT_EQ(Json(*r).dump(),
            R"({"deviceCode":"dc-1","verificationUri":"https://v/1","intervalSec":5,"expireInSec":300,"platform":"lark"})");
  const auto sent = fake_.requests(kLarkPath);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].body, "action=init");
  EXPECT_EQ(sent[1].body, "action=begin&archetype=PersonalAgent&auth_method=client_secret&request_user_info=open_id");
  EXPECT_EQ(sent[1].header("content-type"), "application/x-www-form-urlencoded");
  EXPECT_TRUE(fake_.requests("/fs").empty());
}

TEST_F(FeishuRegistrationTest, BeginFailures) {
  struct Case {
    std::vector<CannedReply> replies;
    std::string error;
  };
  // An error in the init reply ends the call, so the first case needs one reply, and a missing
  // description leaves "invalid_client: " with nothing after the colon. A numeric error such as 5
  // is no error, so the third case goes on to begin and fails there for want of a verification
  // address. A body that is not JSON is reported with its HTTP status.
  for (const Case& c : std::vector<Case>{
           {{{400, R"({"error":"invalid_client"})"}}, "invalid_client: "},
           {{{200, "{}"}, {200, R"({"error":"nope","error_description":"why"})"}}, "nope: why"},
           {{{200, R"({"error":5})"}, {200, R"({"device_code":"d","interval":"7"})"}},
            "incomplete onboarding response from Feishu"},
           {{{503, "<html>down</html>"}}, "bad registration response HTTP 503 Service Unavailable: <html>down</html>"},
       }) {
    fake_.reply("POST", kFeishuPath, c.replies);
    auto r = feishu_registration_begin("feishu", net_);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST_F(FeishuRegistrationTest, PollAnswersToStatuses) {
  struct Case {
    CannedReply reply;
    std::string result;
  };
  const std::string nulls = R"("appId":null,"appSecret":null,"ownerOpenId":null,"platform":null)";
  // A result is either the full JSON, "completed/null", or a status with an optional error after a
  // slash. The rows also fix precedence: an id and a secret together win over an error in the same
  // reply, an empty client_id still means pending, and expired_token gets its fixed text even when
  // the service sends a description.
  for (const Case& c : std::vector<Case>{
           {{400, R"({"error":"authorization_pending"})"},
            R"({"status":"pending",)" + nulls + R"(,"error":null,"verificationUri":null,"deviceCode":null})"},
           {{400, R"({"error":"slow_down"})"}, "pending"},
           {{200, R"({"error":5})"}, "pending"},
           {{200, R"({"client_id":"","client_secret":"s"})"}, "pending"},
           {{400, R"({"error":"access_denied"})"}, "denied/authorization denied"},
           {{400, R"({"error":"expired_token","error_description":"x"})"}, "expired/session expired"},
           {{400, R"({"error":"weird"})"}, "error/weird: "},
           {{400, R"({"error":"weird","error_description":"more"})"}, "error/weird: more"},
           {{200, R"({"client_id":"cli","client_secret":"sec","error":"x","user_info":{"open_id":"ou_1"}})"},
            R"({"status":"completed","appId":"cli","appSecret":"sec","ownerOpenId":"ou_1","platform":"feishu",)"
            R"("error":null,"verificationUri":null,"deviceCode":null})"},
           {{200, R"({"client_id":"cli","client_secret":"sec","user_info":{"open_id":7}})"}, "completed/null"},
       }) {
    fake_.reply("POST", kFeishuPath, {c.reply});
    // The blanks around the code are deliberate; the last check of this test expects a clean
    // "dc-1" in the request body.
    auto r = feishu_registration_poll("feishu", " dc-1\n", net_);
    ASSERT_TRUE(r) << r.error();
    const Json j = *r;
    if (c.result.starts_with("{")) {
      EXPECT_EQ(j.dump(), c.result);
    } else if (c.result == "completed/null") {
      // An open_id that is a number, here 7, is dropped without spoiling the completed
      // registration.
      EXPECT_TRUE(j["ownerOpenId"].is_null());
    } else {
      // "denied/authorization denied" splits into the status "denied" and the error after the
      // slash. "pending" has no slash, so substr takes the whole string and the error must be
      // null.
      const auto slash = c.result.find('/');
      EXPECT_EQ(j["status"], c.result.substr(0, slash)) << c.reply.body;
      EXPECT_EQ(j["error"], slash == std::string::npos ? Json(nullptr) : Json(c.result.substr(slash + 1)));
      EXPECT_TRUE(j["platform"].is_null());
    }
  }
  EXPECT_EQ(fake_.requests(kFeishuPath).back().body, "action=poll&device_code=dc-1");
}

TEST_F(FeishuRegistrationTest, ALarkTenantIsAskedAgainAtLark) {
  // The brand "lark" in Feishu's reply makes its credentials void: the poll is repeated at Lark,
  // and only Lark's answer counts.
  fake_.reply("POST", kFeishuPath,
              {{200, R"({"client_id":"wrong","client_secret":"wrong","user_info":{"tenant_brand":"lark"}})"}});
  fake_.reply("POST", kLarkPath,
              {{200, R"({"client_id":"L","client_secret":"S","user_info":{"tenant_brand":"lark","open_id":"ou"}})"}});
  auto r = feishu_registration_poll("feishu", "dc", net_);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, "completed");
  EXPECT_EQ(r->appId, "L");
  EXPECT_EQ(r->platform, "lark");
  EXPECT_EQ(fake_.requests(kFeishuPath).size(), 1u);
  // Lark's reply names the brand again, yet there is no third request.
  EXPECT_EQ(fake_.requests(kLarkPath).size(), 1u);

  // Lark's own poll without a brand reports Feishu's platform label.
  fake_.reply("POST", kLarkPath, {{200, R"({"client_id":"L","client_secret":"S"})"}});
  // The label follows the brand in the reply, not the platform that was asked for.
  EXPECT_EQ(feishu_registration_poll("lark", "dc", net_)->platform, "feishu");
}

TEST_F(FeishuRegistrationTest, PollFailures) {
  auto r = feishu_registration_poll("feishu", " \t ", net_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "missing device_code");
  // A blank code is refused before anything is sent.
  EXPECT_TRUE(fake_.requests().empty());

  fake_.reply("POST", kFeishuPath, {{200, "not json"}});
  r = feishu_registration_poll("feishu", "dc", net_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "bad registration response HTTP 200 OK: not json");

  // Nothing is expected to listen on port 1, so the connection itself fails. This override hides
  // the fixture's one until the test ends.
  test::EndpointOverride down(Json{{"feishu_accounts", "http://127.0.0.1:1"}});
  r = feishu_registration_poll("feishu", "dc", net_);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("registration request failed: ")) << r.error();

  // Here the client cannot even be made, which has its own error prefix, apart from that of a
  // failed request.
  ScanNetwork broken{.clients = [](const HttpClientOptions&) -> Result<std::unique_ptr<HttpFetcher>> {
    return fail("no proxy");
  }};
  EXPECT_EQ(feishu_registration_poll("feishu", "dc", broken).error(), "http client: no proxy");
}

}  // namespace
}  // namespace morvet
