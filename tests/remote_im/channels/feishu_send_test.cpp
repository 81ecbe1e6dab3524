// Feishu and Lark: the host, the tenant token, and how replies and cards travel.
#include "remote_im/channels/feishu_send.hpp"

#include <gtest/gtest.h>

#include "core/json_strict.hpp"
#include "remote_im/channels/fake_platform.hpp"
#include "remote_im/outbound.hpp"

namespace morvet {
namespace {

using test::CannedReply;
using test::FakePlatform;

const FeishuSettings kApp{{"app_id", "cli_a1"}, {"app_secret", "feishu-secret-1"}};
const char* kTokenReply = R"({"code":0,"tenant_access_token":"t-abc","expire":7200})";

class FeishuSend : public test::HomeTest {
 protected:
  FakePlatform platform_;
  void SetUp() override { platform_.reply("POST", "/tenant_access_token/internal", {CannedReply{200, kTokenReply}}); }
  Json sent(size_t i) {
    auto reqs = platform_.requests("/open-apis/im/v1/messages");
    return *parse_json(reqs.at(i).body);
  }
};

TEST(FeishuHosts, DomainOptionOrTheKindsBuiltInHost) {
  EXPECT_EQ(feishu_open_domain("feishu", Json{{"domain", "  https://https://open.example.cn "}}), "open.example.cn");
  EXPECT_EQ(feishu_open_domain("lark", Json{{"domain", "http://x.example"}}), "x.example");
  EXPECT_EQ(feishu_open_domain("lark", Json{{"domain", "   "}}), "open.larksuite.com");
  EXPECT_EQ(feishu_open_domain("Lark", Json{{"domain", 5}}), "open.feishu.cn");
  EXPECT_EQ(feishu_receive_id_type("ou_1"), "open_id");
  EXPECT_EQ(feishu_receive_id_type("on_1"), "open_id");
  EXPECT_EQ(feishu_receive_id_type("oc_123"), "chat_id");
  EXPECT_EQ(feishu_receive_id_type("cli_9"), "app_id");
  EXPECT_EQ(feishu_receive_id_type("ab"), "chat_id");
  EXPECT_EQ(feishu_receive_id_type("abc"), "chat_id");
}

TEST_F(FeishuSend, TokenErrorsNameTheirCause) {
  EXPECT_EQ(feishu_tenant_access_token("feishu", {{"app_id", "a"}}, Json{{"app_secret", 5}}).error(), "missing app_secret");
  EXPECT_EQ(feishu_tenant_access_token("feishu", {}, Json::object()).error(), "missing app_id");
  EXPECT_EQ(*feishu_tenant_access_token("feishu", {{"app_id", "a"}}, Json{{"app_secret", "s"}}), "t-abc");
  auto body = *parse_json(platform_.requests("/tenant_access_token/internal")[0].body);
  EXPECT_EQ(body, (Json{{"app_id", "a"}, {"app_secret", "s"}}));
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"code":0})", "no tenant_access_token"},
      {R"({"code":99991663,"msg":"app not found"})", "token: app not found"},
      {R"({"msg":7})", "token: fail"},
      {R"({"code":0.0,"tenant_access_token":"x"})", "token: fail"},
  };
  for (const auto& [reply, error] : cases) {
    platform_.reply("POST", "/tenant_access_token/internal", {CannedReply{400, reply}});
    EXPECT_EQ(feishu_tenant_access_token("feishu", kApp, Json::object()).error(), error) << reply;
  }
}

TEST_F(FeishuSend, PlainTextCardsAndPosts) {
  platform_.reply("POST", "/open-apis/im/v1/messages", {CannedReply{200, "{}"}});
  ASSERT_TRUE(feishu_send_text("feishu", kApp, Json::object(), "oc_1", "hello there", std::nullopt));
  EXPECT_EQ(sent(0)["msg_type"], "text");
  EXPECT_EQ(sent(0)["content"], R"({"text":"hello there"})");
  EXPECT_EQ(platform_.requests("/open-apis/im/v1/messages")[0].target, "/open-apis/im/v1/messages?receive_id_type=chat_id");
  EXPECT_EQ(platform_.requests("/open-apis/im/v1/messages")[0].header("authorization"), "Bearer t-abc");

  ASSERT_TRUE(feishu_send_text("feishu", kApp, Json::object(), "ou_2", "# Title\r\n## Sub\n### Three\n # no\n", std::nullopt));
  const Json card = *parse_json(sent(1)["content"].get<std::string>());
  EXPECT_EQ(sent(1)["msg_type"], "interactive");
  EXPECT_EQ(card["schema"], "2.0");
  EXPECT_EQ(card["body"]["elements"][0]["content"], "#### Title\n#### Sub\n### Three\n # no\n");

  std::string six;
  for (int i = 0; i < 6; ++i) six += "| a | b |\r\ntext\n";
  ASSERT_TRUE(feishu_send_text("feishu", kApp, Json::object(), "oc_1", six, std::nullopt));
  EXPECT_EQ(sent(2)["msg_type"], "post");
  EXPECT_EQ(*parse_json(sent(2)["content"].get<std::string>()),
            (Json{{"zh_cn", {{"content", Json::array({Json::array({{{"tag", "md"}, {"text", six}}})})}}}}));
  EXPECT_EQ(feishu_table_count("| a |\n|x\n| b |"), 2u);
  EXPECT_FALSE(feishu_looks_like_markdown("this|that"));
  EXPECT_TRUE(feishu_looks_like_markdown("use `x`"));
}

TEST_F(FeishuSend, RefusedReplyFallsBackToCreateAndRefusedCardToText) {
  platform_.reply("POST", "/reply", {CannedReply{400, "{}"}});
  platform_.reply("POST", "/open-apis/im/v1/messages?", {CannedReply{400, std::string(300, 'e')}, CannedReply{200, "{}"}});
  ASSERT_TRUE(feishu_send_text("lark", kApp, Json::object(), "oc_1", "**bold**", std::string("om_9")));
  auto reqs = platform_.requests("/open-apis/");
  std::vector<std::string> targets;
  for (const auto& r : reqs) targets.push_back(r.target.substr(0, r.target.find('?')));
  EXPECT_EQ(targets, (std::vector<std::string>{"/open-apis/auth/v3/tenant_access_token/internal",
                                               "/open-apis/im/v1/messages/om_9/reply", "/open-apis/im/v1/messages",
                                               "/open-apis/auth/v3/tenant_access_token/internal",
                                               "/open-apis/im/v1/messages/om_9/reply", "/open-apis/im/v1/messages"}));
  EXPECT_EQ((*parse_json(reqs[5].body))["content"], R"({"text":"**bold**"})");

  platform_.reply("POST", "/open-apis/im/v1/messages?", {CannedReply{400, std::string(300, 'e')}});
  auto st = feishu_send_text("feishu", kApp, Json::object(), "oc_1", "plain", std::nullopt);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "feishu send HTTP 400 Bad Request: " + std::string(200, 'e'));
}

TEST_F(FeishuSend, DispatchAndMenusUseTheFeishuPath) {
  platform_.reply("POST", "/open-apis/im/v1/messages", {CannedReply{200, "{}"}});
  OutboundContext ctx{{"f1", OutboundCreds{"lark", Json::object(), kApp}}};
  ASSERT_TRUE(dispatch_outbound(ctx, "f1", "oc_1", "hi", std::string("om_1")));
  EXPECT_EQ(platform_.requests("/open-apis/im/v1/messages")[0].target, "/open-apis/im/v1/messages/om_1/reply");
  const Json card = {{"header", {{"title", {{"content", "Pick"}}}}}, {"elements", Json::array()}};
  ASSERT_TRUE(send_menu(ctx, "f1", "oc_1", card, std::nullopt));
  EXPECT_EQ(sent(1)["msg_type"], "interactive");
  EXPECT_EQ(sent(1)["content"], card.dump());

  platform_.reply("POST", "/open-apis/im/v1/messages", {CannedReply{400, "refused"}});
  EXPECT_EQ(send_menu(ctx, "f1", "oc_1", card, std::nullopt).error(), "feishu card: refused");
}

}  // namespace
}  // namespace morvet
