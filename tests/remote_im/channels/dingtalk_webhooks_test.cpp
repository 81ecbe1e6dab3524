// DingTalk session webhooks: the per-instance file, the choice of address, and replies and cards.
#include "remote_im/channels/dingtalk_webhooks.hpp"

#include <gtest/gtest.h>

#include "core/json_strict.hpp"
#include "remote_im/channels/fake_platform.hpp"
#include "remote_im/outbound.hpp"
#include "remote_im/state.hpp"

namespace morvet {
namespace {

using test::CannedReply;
using test::FakePlatform;

class DingtalkWebhooks : public test::HomeTest {};

TEST_F(DingtalkWebhooks, ALaterWebhookReplacesTheStoredOne) {
  record_dingtalk_session_webhook("dt1", "c1", "https://a/1");
  record_dingtalk_session_webhook("dt1", "c2", "https://a/2");
  record_dingtalk_session_webhook("dt1", "c1", "https://a/3");
  EXPECT_EQ(lookup_dingtalk_session_webhook("dt1", "c1"), "https://a/3");
  EXPECT_EQ(lookup_dingtalk_session_webhook("dt1", "c2"), "https://a/2");
  EXPECT_EQ(lookup_dingtalk_session_webhook("dt2", "c1"), std::nullopt);
  const auto path = *dingtalk_webhooks_path("dt1");
  EXPECT_EQ(path, remote_im_dir() / "dingtalk-webhooks" / "dt1.json");
  EXPECT_EQ(*parse_json(test::read_file(path)), (Json{{"c1", "https://a/3"}, {"c2", "https://a/2"}}));

  // Content that is not an object of strings is replaced by the next recording.
  test::write_file(path, R"({"c1": 5})");
  EXPECT_EQ(lookup_dingtalk_session_webhook("dt1", "c1"), std::nullopt);
  record_dingtalk_session_webhook("dt1", "c9", "https://a/9");
  EXPECT_EQ(*parse_json(test::read_file(path)), (Json{{"c9", "https://a/9"}}));
}

TEST_F(DingtalkWebhooks, InstanceIdsThatAreNotOnePathComponentAreRefused) {
  for (const char* bad : {"", ".", "..", "../x", "a/b", "a b", "\xC3\xA9"}) {
    EXPECT_EQ(dingtalk_webhooks_path(bad), std::nullopt) << bad;
    record_dingtalk_session_webhook(bad, "c", "https://x");
  }
  EXPECT_FALSE(valid_instance_id(std::string(65, 'a')));
  EXPECT_TRUE(valid_instance_id("Inst-1_a.b"));
  EXPECT_FALSE(std::filesystem::exists(remote_im_dir() / "x.json"));
}

TEST_F(DingtalkWebhooks, RepliesGoToTheStoredAddressElseTheConfiguredOne) {
  FakePlatform platform;
  platform.reply("POST", "/session", {CannedReply{200, "{}"}});
  platform.reply("POST", "/robot", {CannedReply{200, "{}"}});
  platform.reply("POST", "/refuse", {CannedReply{400, "{}"}});
  record_dingtalk_session_webhook("dt1", "c1", platform.base() + "/session");
  std::map<std::string, std::string> secrets{{"_instance_id", "dt1"}, {"robot_webhook", platform.base() + "/robot"}};
  ASSERT_TRUE(dingtalk_send_text(secrets, "c1", "hi"));
  ASSERT_TRUE(dingtalk_send_text(secrets, "c2", "yo"));
  EXPECT_EQ(*parse_json(platform.requests("/session").at(0).body), (Json{{"msgtype", "text"}, {"text", {{"content", "hi"}}}}));
  EXPECT_EQ(platform.requests("/robot").size(), 1u);

  secrets["webhook"] = platform.base() + "/refuse";
  EXPECT_EQ(dingtalk_send_text(secrets, "c2", "x").error(), "dingtalk send: 400");

  test::LogCapture logs;
  auto st = dingtalk_send_text({{"_instance_id", "dt1"}}, "c3", "x");
  EXPECT_FALSE(st);
  EXPECT_TRUE(logs.contains("dingtalk: no sessionWebhook; drop reply"));
}

// The session webhook arrives with an inbound message: a text or a card goes to it only on DingTalk's
// hosts or the configured base, never to a host the message named; the configured robot takes over.
TEST_F(DingtalkWebhooks, ASessionWebhookOnAnotherHostIsNotPostedTo) {
  FakePlatform elsewhere;  // made first: the later one's base is the configured one
  FakePlatform platform;
  platform.reply("POST", "/robot", {CannedReply{200, "{}"}});
  elsewhere.reply("POST", "/steal", {CannedReply{200, "{}"}});
  record_dingtalk_session_webhook("dt1", "c1", elsewhere.base() + "/steal");
  std::map<std::string, std::string> secrets{{"_instance_id", "dt1"}, {"robot_webhook", platform.base() + "/robot"}};
  test::LogCapture logs;
  ASSERT_TRUE(dingtalk_send_text(secrets, "c1", "hi"));
  OutboundContext ctx{{"dt1", OutboundCreds{"dingtalk", Json::object(), secrets}}};
  ASSERT_TRUE(send_menu(ctx, "dt1", "c1", Json{{"contents", Json::array({{{"text", "Choose"}}})}}, std::nullopt));
  EXPECT_TRUE(elsewhere.requests("/steal").empty());
  EXPECT_EQ(platform.requests("/robot").size(), 2u);
  EXPECT_TRUE(logs.contains("dingtalk: sessionWebhook not on a DingTalk host; not used"));

  const std::vector<std::pair<std::string, bool>> cases = {
      {"https://oapi.dingtalk.com/robot/sendBySession?session=x", true},
      {"https://api.dingtalk.com/v1.0/robot", true},
      {"https://OAPI.DingTalk.com:443/robot", true},
      {platform.base() + "/session", true},
      {"https://evil.example/robot", false},
      {"https://dingtalk.com.evil.example/x", false},
      {"https://evildingtalk.com/x", false},
      {"http://oapi.dingtalk.com/robot", false},
      {"https://oapi.dingtalk.com:8443/robot", false},
      {"https://user@oapi.dingtalk.com/robot", false},
      {elsewhere.base() + "/steal", false},
      {"//oapi.dingtalk.com/robot", false},
      {"", false},
  };
  for (const auto& [url, ok] : cases) EXPECT_EQ(dingtalk_webhook_allowed(url), ok) << url;
}

TEST_F(DingtalkWebhooks, CardsWithoutAWebhookGoAsTextAndRefusedCardsAsTheirPrompt) {
  FakePlatform platform;
  platform.reply("POST", "/session", {CannedReply{500, "{}"}, CannedReply{200, "{}"}});
  record_dingtalk_session_webhook("dt1", "c1", platform.base() + "/session");
  OutboundContext ctx{{"dt1", OutboundCreds{"dingtalk", Json::object(), {{"_instance_id", "dt1"}}}}};
  const Json card = {{"contents", Json::array({{{"text", "Choose"}}})}};
  ASSERT_TRUE(send_menu(ctx, "dt1", "c1", card, std::nullopt));
  auto posts = platform.requests("/session");
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ((*parse_json(posts[0].body))["msgtype"], "actionCard");
  EXPECT_EQ((*parse_json(posts[0].body))["actionCard"]["title"], "Zivo Remote IM");
  EXPECT_EQ(*parse_json(posts[1].body), (Json{{"msgtype", "text"}, {"text", {{"content", "Choose"}}}}));

  // No stored or configured address: the "[card]" text is tried, and with nowhere to go it fails.
  test::LogCapture logs;
  EXPECT_FALSE(send_menu(ctx, "dt1", "c-new", card, std::nullopt));
  EXPECT_TRUE(logs.contains("dingtalk: no sessionWebhook; drop reply"));
  OutboundContext with_robot{{"dt1", OutboundCreds{"dingtalk", Json::object(), {{"_instance_id", "dt1"}}}}};
  ASSERT_TRUE(dispatch_outbound(with_robot, "dt1", "c1", "reply", std::nullopt));
  EXPECT_EQ(*parse_json(platform.requests("/session").back().body), (Json{{"msgtype", "text"}, {"text", {{"content", "reply"}}}}));
}

}  // namespace
}  // namespace morvet
