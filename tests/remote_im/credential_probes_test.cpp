// The live probes against a fake platform on 127.0.0.1: answers to results, the Feishu host fallback,
// the limit per request.
#include <gtest/gtest.h>

#include "core/json_strict.hpp"
#include "remote_im/channels/fake_platform.hpp"
#include "remote_im/credential_probes.hpp"
#include "remote_im/endpoint_override.hpp"
#include "support/temp_home.hpp"

namespace morvet {
namespace {

using test::CannedReply;

class CredentialProbesTest : public test::HomeTest {
 protected:
  test::FakePlatform fake_;
  ProbeNetwork net_;
};

TEST_F(CredentialProbesTest, TelegramGetMeAndTheCommandMenu) {
  const OptionMap map{{"token", "123:telegram-secret"}};
  struct Case {
    CannedReply get_me;
    CannedReply menu;
    bool ok;
    std::string message;
  };
  for (const Case& c : std::vector<Case>{
           {{200, R"({"ok":true,"result":{"username":"morvet_bot"}})"}, {200, R"({"ok":true})"}, true,
            "morvet_bot · commands_menu=ok"},
           {{200, R"({"ok":true,"result":{}})"}, {200, R"({"ok":true})"}, true, "ok · commands_menu=ok"},
           {{200, R"({"ok":true,"result":{"username":"b"}})"}, {200, R"({"ok":false,"description":"nope"})"}, true,
            "b (commands_menu: nope)"},
           {{401, R"({"ok":false,"description":"Unauthorized"})"}, {}, false, "Unauthorized"},
           {{502, "<html>bad gateway</html>", false, "text/html"}, {}, false, "getMe_failed"},
           {{200, R"({"ok":"yes"})"}, {}, false, "getMe_failed"},
       }) {
    fake_.reply("GET", "/getMe", {c.get_me});
    fake_.reply("POST", "/setMyCommands", {c.menu});
    auto r = probe_telegram(map, net_);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->ok, c.ok) << c.message;
    EXPECT_EQ(r->message, c.message);
  }
  EXPECT_EQ(fake_.requests("/bot123:telegram-secret/getMe").size(), 6u);
  EXPECT_EQ(probe_telegram({}, net_)->message, "missing_token");
}

TEST_F(CredentialProbesTest, SlackAuthTestAndDiscordStatus) {
  fake_.reply("POST", "/api/auth.test", {{200, R"({"ok":false,"error":"invalid_auth"})"}, {200, R"({"ok":true})"},
                                         {200, "nope"}});
  const OptionMap slack{{"bot_token", "xoxb-slack-token"}};
  EXPECT_EQ(probe_slack(slack, net_)->message, "invalid_auth");
  auto ok = probe_slack(slack, net_);
  EXPECT_TRUE(ok->ok);
  EXPECT_EQ(ok->message, "ok");
  EXPECT_EQ(probe_slack(slack, net_)->message, "auth_test_failed");
  EXPECT_EQ(fake_.requests("/api/auth.test").front().header("authorization"), "Bearer xoxb-slack-token");
  EXPECT_EQ(probe_slack({}, net_)->message, "missing_bot_token");

  fake_.reply("GET", "/api/v10/users/@me", {{401, "{}"}, {204, ""}, {200, "not json"}});
  const OptionMap discord{{"token", "discord-token"}};
  EXPECT_EQ(probe_discord(discord, net_)->message, "http_401");
  for (int i = 0; i < 2; ++i) {
    auto r = probe_discord(discord, net_);
    EXPECT_TRUE(r->ok);
    EXPECT_EQ(r->message, "discord_bot_ok");
  }
  EXPECT_EQ(fake_.requests("/users/@me").front().header("authorization"), "Bot discord-token");
}

TEST_F(CredentialProbesTest, FeishuFallsBackToTheLarkHost) {
  test::EndpointOverride hosts(Json{{"feishu", "http://127.0.0.1:1"}, {"lark", fake_.base() + "/lark/"}});
  fake_.reply("POST", "/lark/open-apis/auth/v3/tenant_access_token/internal",
              {{200, R"({"code":0,"tenant_access_token":"t-1","expire":7200})"}});
  const OptionMap map{{"app_id", "cli_a"}, {"app_secret", "feishu-secret"}};
  auto r = probe_feishu(map, Json::object(), "feishu", net_);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->ok);
  EXPECT_EQ(r->message, "tenant_token_ok:" + fake_.base() + "/lark");
  const auto sent = fake_.requests("/lark/");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(parse_json(sent[0].body).value(), (Json{{"app_id", "cli_a"}, {"app_secret", "feishu-secret"}}));
}

TEST_F(CredentialProbesTest, FeishuReportsTheLastHostsMessage) {
  test::EndpointOverride hosts(Json{{"feishu", fake_.base() + "/fs"}, {"lark", fake_.base() + "/lk"}});
  fake_.reply("POST", "/fs/open-apis", {{200, R"({"code":10003,"msg":"first"})"}});
  fake_.reply("POST", "/lk/open-apis", {{200, R"({"code":10003,"msg":"second"})"}, {200, R"({"code":0})"}});
  const OptionMap map{{"appId", "cli_a"}, {"appSecret", "feishu-secret"}};
  auto r = probe_feishu(map, nullptr, "feishu", net_);
  EXPECT_FALSE(r->ok);
  EXPECT_EQ(r->message, "second");
  r = probe_feishu(map, nullptr, "feishu", net_);
  EXPECT_EQ(r->message, "token_failed") << "code 0 without a token is no success";
  EXPECT_EQ(probe_feishu({{"app_id", "x"}}, nullptr, "feishu", net_)->message,
            "missing_app_id_or_secret (app_id=ok, app_secret=empty)");
}

TEST_F(CredentialProbesTest, FeishuWithAChosenHostSendsTheSecretNowhereElse) {
  test::EndpointOverride hosts(Json{{"feishu", fake_.base() + "/fs"}, {"lark", fake_.base() + "/lk"}});
  const OptionMap map{{"app_id", "cli_a"}, {"app_secret", "feishu-secret"}};
  auto r = probe_feishu(map, Json{{"domain", "127.0.0.1:1"}}, "feishu", net_);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->ok);
  EXPECT_NE(r->message, "token_failed") << "the transport error is reported";
  EXPECT_EQ(r->message.find("feishu-secret"), std::string::npos);
  EXPECT_TRUE(fake_.requests("/lk").empty());
  EXPECT_TRUE(fake_.requests("/fs").empty());
}

TEST_F(CredentialProbesTest, QqBotToken) {
  const OptionMap map{{"app_id", "102030"}, {"client_secret", "qq-secret-value"}};
  struct Case {
    CannedReply reply;
    bool ok;
    std::string message;
  };
  for (const Case& c : std::vector<Case>{
           {{200, R"({"access_token":"tok","expires_in":"7200"})"}, true, "qqbot_access_token_ok"},
           {{200, R"({"message":"bad secret","code":100})"}, false, "bad secret"},
           {{200, R"({"msg":5,"error":"later"})"}, false, "qqbot_token_http_200"},
           {{200, R"({"access_token":5})"}, false, "qqbot_token_http_200"},
           {{502, ""}, false, "qqbot_token_http_502"},
       }) {
    fake_.reply("POST", "/app/getAppAccessToken", {c.reply});
    auto r = probe_qqbot(map, net_);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->ok, c.ok) << c.message;
    EXPECT_EQ(r->message, c.message);
  }
  EXPECT_EQ(parse_json(fake_.requests("/app/getAppAccessToken").front().body).value(),
            (Json{{"appId", "102030"}, {"clientSecret", "qq-secret-value"}}));
  const size_t sent = fake_.requests().size();
  struct Refused {
    OptionMap map;
    std::string message;
  };
  for (const Refused& c : std::vector<Refused>{
           {OptionMap{}, "missing_qqbot_credentials"},
           {OptionMap{{"appSecret", "s"}}, "missing_qqbot_app_id"},
           {OptionMap{{"app_id", "a b1"}, {"app_secret", "s"}}, "invalid_qqbot_app_id_format"},
           {OptionMap{{"app_id", "ab.c"}}, "invalid_qqbot_app_id_format"},
           {OptionMap{{"app_id", "-abc"}}, "invalid_qqbot_app_id_format"},
           {OptionMap{{"app_id", "ab"}}, "invalid_qqbot_app_id_format"},
           {OptionMap{{"app_id", "abc"}}, "missing_qqbot_app_secret"},
       }) {
    EXPECT_EQ(probe_qqbot(c.map, net_)->message, c.message);
  }
  EXPECT_EQ(fake_.requests().size(), sent) << "refused before any request";
  test::EndpointOverride down(Json{{"qqbot_token", "http://127.0.0.1:1"}});
  EXPECT_TRUE(probe_qqbot(map, net_)->message.starts_with("qqbot_token_network: "));
}

TEST_F(CredentialProbesTest, APlatformThatNeverAnswersEndsByTheLimit) {
  fake_.reply("GET", "/getMe", {{.hold = true}});
  net_.request_timeout = std::chrono::milliseconds(300);
  auto r = probe_telegram({{"token", "123:held-token"}}, net_);
  fake_.release_holds();
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(r->ok);
  EXPECT_NE(r->message.find("timed out"), std::string::npos) << r->message;
}

// A client that never reaches a network: every request fails at once.
class ProbeOfflineFetcher : public HttpFetcher {
 public:
  FetchResult<HttpResponse> get(const std::string& url, const HttpHeaders&) override { return offline(url); }
  FetchResult<void> stream(const std::string& url, const HttpHeaders&, const HeadHandler&, const ChunkHandler&) override {
    return std::unexpected(FetchFailure{FetchFailure::Kind::Transport, "offline", url});
  }
  FetchResult<HttpResponse> post(const std::string& url, const HttpHeaders&, std::string_view) override {
    return offline(url);
  }

 private:
  static FetchResult<HttpResponse> offline(const std::string& url) {
    return std::unexpected(FetchFailure{FetchFailure::Kind::Transport, "offline", url});
  }
};

TEST(CredentialProbeClientsTest, EveryProbeIsBoundedAndAClientFailureFailsTheTest) {
  std::vector<HttpClientOptions> built;
  ProbeNetwork net{.clients = [&](const HttpClientOptions& o) -> Result<std::unique_ptr<HttpFetcher>> {
    built.push_back(o);
    return std::unique_ptr<HttpFetcher>(std::make_unique<ProbeOfflineFetcher>());
  }};
  const OptionMap map{{"token", "t"}, {"app_id", "app1"}, {"app_secret", "s"}};
  using Probe = std::function<Result<ConnectionTestResult>(const ProbeNetwork&)>;
  const std::vector<std::pair<std::string, Probe>> probes = {
      {"telegram", [&](const ProbeNetwork& n) { return probe_telegram(map, n); }},
      {"slack", [&](const ProbeNetwork& n) { return probe_slack(map, n); }},
      {"discord", [&](const ProbeNetwork& n) { return probe_discord(map, n); }},
      {"feishu", [&](const ProbeNetwork& n) { return probe_feishu(map, nullptr, "feishu", n); }},
      {"qqbot", [&](const ProbeNetwork& n) { return probe_qqbot(map, n); }},
  };
  for (const auto& [kind, probe] : probes) {
    built.clear();
    auto r = probe(net);
    ASSERT_TRUE(r) << kind;
    EXPECT_FALSE(r->ok) << kind;
    EXPECT_TRUE(r->message.ends_with("offline")) << kind << ": " << r->message;
    ASSERT_EQ(built.size(), 1u) << kind;
    EXPECT_EQ(built[0].total_timeout, std::chrono::seconds(20)) << kind;
    EXPECT_TRUE(built[0].user_agent.empty()) << kind;

    ProbeNetwork broken{.clients = [](const HttpClientOptions&) -> Result<std::unique_ptr<HttpFetcher>> {
      return fail("proxy setup failed");
    }};
    auto e = probe(broken);
    ASSERT_FALSE(e) << kind;
    EXPECT_EQ(e.error(), "proxy setup failed");
  }
}

}  // namespace
}  // namespace morvet
