// Weixin registration by QR code against a fake iLink service, with a clock the test moves.
#include <gtest/gtest.h>

#include <thread>

#include "remote_im/channels/fake_platform.hpp"
#include "remote_im/weixin_reg.hpp"
#include "support/temp_home.hpp"

namespace morvet {
namespace {

using test::CannedReply;
using namespace std::chrono_literals;

constexpr const char* kQrPath = "/ilink/bot/get_bot_qrcode";
constexpr const char* kStatusPath = "/ilink/bot/get_qrcode_status";

CannedReply wx_qr(const std::string& code) {
  return {200, Json{{"qrcode", code}, {"qrcode_img_content", "img-" + code}}.dump()};
}
CannedReply wx_status(const std::string& body) { return {200, body}; }

class WeixinRegistrationTest : public test::HomeTest {
 protected:
  WeixinRegistrationTest() {
    weixin_registration_reset();
    net_.steady_now = [this] { return now_; };
  }
  ~WeixinRegistrationTest() override { weixin_registration_reset(); }

  Result<ScanBeginResult> begin(std::optional<ScanOptions> options = std::nullopt) {
    return weixin_registration_begin(options, net_);
  }
  Json poll() {
    auto r = weixin_registration_poll(net_);
    EXPECT_TRUE(r) << r.error();
    return r ? Json(*r) : Json(nullptr);
  }

  test::FakePlatform fake_;
  ScanNetwork net_;
  std::chrono::steady_clock::time_point now_{std::chrono::hours(1)};
};

TEST_F(WeixinRegistrationTest, BeginFetchesACodeWithTheOptions) {
  fake_.reply("GET", kQrPath, {wx_qr("q1")});
  auto r = begin(ScanOptions{{"base_url", " " + fake_.base() + "// "}, {"bot_type", "  "}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(Json(*r).dump(),
            R"({"deviceCode":"q1","verificationUri":"img-q1","intervalSec":2,"expireInSec":480,"platform":"weixin"})");
  auto sent = fake_.requests(kQrPath);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].target, "/ilink/bot/get_bot_qrcode?bot_type=3");
  EXPECT_EQ(sent[0].header("ilink-app-clientversion"), "1");
  EXPECT_FALSE(sent[0].has_header("skroutetag"));
  EXPECT_EQ(sent[0].header("user-agent"), "Morvet GUI-RemoteIM/1.0");

  fake_.reply("GET", kQrPath, {{200, R"({"qrCode":"q2","qrcodeImgContent":"img"})"}});
  ASSERT_TRUE(begin(ScanOptions{{"route_tag", "rt-1"}, {"bot_type", "5"}}));
  sent = fake_.requests(kQrPath);
  EXPECT_EQ(sent.back().target, "/ilink/bot/get_bot_qrcode?bot_type=5");
  EXPECT_EQ(sent.back().header("skroutetag"), "rt-1");
  EXPECT_EQ(weixin_pending_registration()->qrcode, "q2") << "a second begin replaces the first";
}

TEST_F(WeixinRegistrationTest, BeginFailuresLeaveTheSlot) {
  struct Case {
    CannedReply reply;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {{200, R"({"qrcode":"","qrCode":"shadowed","qrcode_img_content":"i"})"}, "weixin: empty qrcode from get_bot_qrcode"},
           {{200, R"({"qrcode":"q","qrcode_img_content":5})"}, "weixin: empty qrcode_img_content"},
           {{500, "boom"}, "weixin HTTP 500 Internal Server Error: boom"},
           {{200, "not json"}, "weixin json: "},
       }) {
    fake_.reply("GET", kQrPath, {c.reply});
    auto r = begin();
    ASSERT_FALSE(r) << c.error;
    EXPECT_TRUE(r.error().starts_with(c.error)) << r.error();
  }
  auto r = begin(ScanOptions{{"base_url", "not a url"}});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("weixin http: ")) << r.error();
  EXPECT_FALSE(weixin_pending_registration());
  EXPECT_EQ(weixin_registration_poll(net_).error(), "weixin: no active QR session");
}

TEST_F(WeixinRegistrationTest, PollStatesUntilConfirmed) {
  fake_.reply("GET", kQrPath, {wx_qr("q1")});
  ASSERT_TRUE(begin());
  struct Case {
    std::string body;
    std::string status;
  };
  for (const Case& c : std::vector<Case>{{R"({})", "wait"},
                                         {R"({"status":"wait"})", "wait"},
                                         {R"({"status":7})", "wait"},
                                         {R"({"status":"scaned"})", "scanned"},
                                         {R"({"status":"scanned"})", "scanned"},
                                         {R"({"status":"mystery"})", "mystery"}}) {
    fake_.reply("GET", kStatusPath, {wx_status(c.body)});
    const Json j = poll();
    EXPECT_EQ(j["status"], c.status) << c.body;
    EXPECT_EQ(j["platform"], "weixin");
    EXPECT_TRUE(j["error"].is_null());
  }
  EXPECT_EQ(fake_.requests(kStatusPath).back().target, "/ilink/bot/get_qrcode_status?qrcode=q1");

  fake_.reply("GET", kStatusPath, {wx_status(R"({"status":"confirmed","ilink_bot_id":"b"})")});
  auto failed = weixin_registration_poll(net_);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "weixin: confirmed but empty bot_token");
  ASSERT_TRUE(weixin_pending_registration()) << "the registration stays";

  fake_.reply("GET", kStatusPath, {wx_status(R"({"status":"confirmed","botToken":"tok"})")});
  EXPECT_EQ(poll().dump(), R"({"status":"completed","appId":"default","appSecret":"tok","ownerOpenId":null,)"
                           R"("platform":"weixin","error":null,"verificationUri":null,"deviceCode":null})");
  EXPECT_FALSE(weixin_pending_registration());
  EXPECT_EQ(weixin_registration_poll(net_).error(), "weixin: no active QR session");
}

TEST_F(WeixinRegistrationTest, AnOldCodeIsRenewedWithinTheBudget) {
  fake_.reply("GET", kQrPath, {wx_qr("q0")});
  ASSERT_TRUE(begin());
  fake_.reply("GET", kStatusPath, {wx_status(R"({"status":"wait"})")});

  now_ += 90s;
  EXPECT_EQ(poll()["error"], nullptr) << "exactly 90 s is not old yet";
  EXPECT_EQ(fake_.requests(kQrPath).size(), 1u);

  for (int i = 1; i <= 5; ++i) {
    const std::string code = "q" + std::to_string(i);
    fake_.reply("GET", kQrPath, {wx_qr(code)});
    now_ += 91s;
    const size_t queries = fake_.requests(kStatusPath).size();
    EXPECT_EQ(poll().dump(), R"({"status":"wait","appId":null,"appSecret":null,"ownerOpenId":null,"platform":"weixin",)"
                             R"("error":"qr_refreshed","verificationUri":"img-)" +
                                 code + R"(","deviceCode":")" + code + R"("})");
    EXPECT_EQ(fake_.requests(kStatusPath).size(), queries) << "the old code is not asked about";
    EXPECT_EQ(weixin_pending_registration()->qrcode, code);
    EXPECT_EQ(weixin_pending_registration()->refreshes, static_cast<uint32_t>(i));
  }
  now_ += 91s;
  const size_t fetched = fake_.requests(kQrPath).size();
  EXPECT_EQ(poll()["status"], "wait");
  EXPECT_EQ(fake_.requests(kQrPath).size(), fetched) << "past the budget an old code is only queried";
  EXPECT_EQ(fake_.requests(kStatusPath).back().target, "/ilink/bot/get_qrcode_status?qrcode=q5");

  // An expired code is renewed whatever the count.
  fake_.reply("GET", kStatusPath, {wx_status(R"({"status":"expired"})")});
  fake_.reply("GET", kQrPath, {wx_qr("q6")});
  const Json j = poll();
  EXPECT_EQ(j["error"], "qr_refreshed");
  EXPECT_EQ(j["deviceCode"], "q6");
  EXPECT_EQ(weixin_pending_registration()->refreshes, 6u);
}

TEST_F(WeixinRegistrationTest, AFailedRenewalQueriesTheOldCode) {
  fake_.reply("GET", kQrPath, {wx_qr("q0")});
  ASSERT_TRUE(begin());
  fake_.reply("GET", kQrPath, {{200, R"({"qrcode":""})"}, {500, "down"}});
  fake_.reply("GET", kStatusPath, {wx_status(R"({"status":"scaned"})")});
  for (int i = 0; i < 2; ++i) {
    now_ += 91s;
    EXPECT_EQ(poll()["status"], "scanned");
  }
  EXPECT_EQ(weixin_pending_registration()->qrcode, "q0");
  fake_.reply("GET", kStatusPath, {{502, "gateway"}});
  EXPECT_EQ(weixin_registration_poll(net_).error(), "weixin HTTP 502 Bad Gateway: gateway");
}

TEST_F(WeixinRegistrationTest, ARenewalNeverOverwritesANewerRegistration) {
  const std::string old_base = fake_.base() + "/old", new_base = fake_.base() + "/new";
  fake_.reply("GET", "/old/ilink/bot/get_bot_qrcode", {wx_qr("q-old"), {200, wx_qr("q-old-2").body, true}});
  fake_.reply("GET", "/new/ilink/bot/get_bot_qrcode", {wx_qr("q-new")});
  ASSERT_TRUE(begin(ScanOptions{{"base_url", old_base}}));
  now_ += 91s;
  Result<ScanPollResult> renewing = fail("not run");
  std::thread poller([&] { renewing = weixin_registration_poll(net_); });
  ASSERT_TRUE(fake_.wait_for_requests("/old/ilink/bot/get_bot_qrcode", 2));
  ASSERT_TRUE(begin(ScanOptions{{"base_url", new_base}}));
  fake_.release_holds();
  poller.join();
  ASSERT_TRUE(renewing) << renewing.error();
  const auto pending = weixin_pending_registration();
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->qrcode, "q-new");
  EXPECT_EQ(pending->base_url, new_base);
  EXPECT_EQ(pending->refreshes, 0u);
}

}  // namespace
}  // namespace morvet
