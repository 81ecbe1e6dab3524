// The connection test's option map, the offline checks by kind, and the judging of stored instances.
#include <gtest/gtest.h>

#include <functional>

#include "remote_im/channel_store.hpp"
#include "remote_im/channels/endpoints.hpp"
#include "remote_im/credential_probes.hpp"
#include "remote_im/validate.hpp"
#include "support/temp_home.hpp"

namespace morvet {
namespace {

TEST(ValidateOptionsTest, SecretsFirstThenUsableOptionValues) {
  const Json options = Json::parse(R"({"token": "from-options", "port": 8081, "neg": -3, "flag": true,
      "big": 18446744073709551615, "frac": 1.5, "blank": "   ", "pad": "  v ", "arr": [1], "nul": null, "obj": {}})");
  const OptionMap m = merge_option_values({{"token", " s "}}, options);
  EXPECT_EQ(m, (OptionMap{{"token", " s "}, {"port", "8081"}, {"neg", "-3"}, {"flag", "true"}, {"pad", "v"}}));
  EXPECT_EQ(first_nonempty_option({{"a", ""}, {"b", "x"}}, {"a", "b"}), "x");
  EXPECT_TRUE(has_option_key({{"a", ""}}, "a"));
  EXPECT_TRUE(merge_option_values({}, "not an object").empty());
}

using Check = std::function<ConnectionTestResult(const OptionMap&)>;

struct OfflineCase {
  const char* kind;
  OptionMap map;
  bool ok;
  const char* message;
};

TEST(ValidateOptionsTest, OfflineChecksByKind) {
  const std::map<std::string, Check> checks = {
      {"wecom", check_wecom_options}, {"weixin", check_weixin_options}, {"line", check_line_options},
      {"qq", check_qq_onebot_options}, {"matrix", check_matrix_options}, {"weibo", check_weibo_options}};
  const std::string token16 = "syt_abcdefghijkl";
  const std::vector<OfflineCase> cases = {
      {"wecom", {}, false, "missing_wecom_ws:bot_id,bot_secret"},
      {"wecom", {{"connect_mode", "webhook"}, {"corp_id", "c"}}, false,
       "missing_wecom_webhook:corp_secret,agent_id,callback_token"},
      {"wecom", {{"mode", "webhook"}, {"corp_id", "c"}, {"corp_secret", "s"}, {"agent_id", "1"}, {"callback_token", "t"}},
       true, "wecom_webhook_credentials_present"},
      {"wecom", {{"connect_mode", "ws"}, {"mode", "webhook"}, {"bot_id", "b"}, {"bot_secret", "s"}}, true,
       "wecom_ws_credentials_present"},
      {"wecom", {{"bot_id", "b"}, {"bot_secret", ""}}, false, "missing_wecom_ws:bot_secret"},
      {"weixin", {}, false, "missing_weixin_token"},
      {"weixin", {{"ilink_token", "t"}, {"base_url", "ftp://x"}}, false, "invalid_weixin_base_url"},
      {"weixin", {{"token", "t"}, {"proxy", "socks4://p"}}, false, "invalid_weixin_proxy"},
      {"weixin", {{"token", "t"}, {"proxy", "socks5h://p"}}, true, "weixin_ilink_credentials_present_proxy"},
      {"weixin", {{"bot_token", "t"}, {"base_url", "http://x"}}, true, "weixin_ilink_credentials_present"},
      {"line", {{"port", "8a"}}, false, "invalid_line_port"},
      {"line", {{"channel_secret", "s"}, {"access_token", "t"}, {"port", "0"}}, false, "invalid_line_port"},
      {"line", {{"channel_secret", "s"}, {"access_token", "t"}, {"port", "65536"}}, false, "invalid_line_port"},
      {"line", {{"channel_secret", "s"}, {"access_token", "t"}, {"port", "+9000"}}, true,
       "line_webhook_credentials_present_custom_port"},
      {"line", {{"channel_secret", "s"}, {"channel_access_token", "t"}, {"port", "8081"}}, true,
       "line_webhook_credentials_present"},
      {"line", {{"callback_path", "cb"}}, false, "invalid_line_callback_path"},
      {"line", {{"callback_path", "/a b"}}, false, "invalid_line_callback_path"},
      {"line", {{"callback_path", "/x://y"}}, false, "invalid_line_callback_path"},
      {"line", {{"callback_path", "/hook"}}, false, "missing_line_credentials"},
      {"line", {{"channel_secret", "s"}}, false, "missing_line_fields:channel_access_token"},
      {"line", {{"access_token", "t"}}, false, "missing_line_fields:channel_secret"},
      {"qq", {}, false, "missing_qq_ws_url"},
      {"qq", {{"ws_url", "WS://host:3001"}}, true, "qq_forward_ws_url_present"},
      {"qq", {{"url", "wss://h/p"}, {"access_token", "t"}}, true, "qq_forward_ws_credentials_present"},
      {"qq", {{"url", "ws://"}}, false, "invalid_qq_ws_url"},
      {"qq", {{"url", "ws:// /x"}}, false, "invalid_qq_ws_url"},
      {"qq", {{"url", "http://host"}}, false, "invalid_qq_ws_url"},
      {"matrix", {}, false, "missing_matrix_credentials"},
      {"matrix", {{"token", token16}}, false, "missing_matrix_homeserver"},
      {"matrix", {{"homeserver", "ftp://m.org"}, {"token", token16}}, false, "invalid_matrix_homeserver"},
      {"matrix", {{"homeserver", "https://"}, {"token", token16}}, false, "invalid_matrix_homeserver"},
      {"matrix", {{"homeserver", "https://m.org"}}, false, "missing_matrix_access_token"},
      {"matrix", {{"homeserver", "https://m.org"}, {"access_token", token16.substr(1)}}, false,
       "invalid_matrix_access_token_format"},
      {"matrix", {{"homeserver", "https://m.org"}, {"access_token", "HTTPS://abcdefghijklmn"}}, false,
       "invalid_matrix_access_token_format"},
      {"matrix", {{"homeserver", "https://m.org"}, {"access_token", "abcdefgh ijklmnop"}}, false,
       "invalid_matrix_access_token_format"},
      {"matrix", {{"homeserver", "https://m.org:8448"}, {"token", token16}, {"user_id", "@bot:m.org:8448"}}, false,
       "invalid_matrix_user_id"},
      {"matrix", {{"homeserver", "https://m.org"}, {"token", token16}, {"user_id", "bot:m.org"}}, false,
       "invalid_matrix_user_id"},
      {"matrix", {{"homeserver", "http://m.org"}, {"token", token16}, {"user_id", "@b.o/t=_-:m-1.org"}}, true,
       "matrix_sync_credentials_present"},
      {"matrix", {{"homeserver", "https://m.org"}, {"token", token16}, {"proxy", "socks5://p"}}, true,
       "matrix_sync_credentials_present_proxy"},
      {"matrix", {{"homeserver", "https://m.org"}, {"token", token16}, {"proxy", "ftp://p"}}, false,
       "invalid_matrix_proxy"},
      {"weibo", {}, false, "missing_weibo_credentials"},
      {"weibo", {{"secret", "s"}}, false, "missing_weibo_fields:app_id"},
      {"weibo", {{"app_id", "abc"}}, false, "missing_weibo_fields:app_secret"},
      {"weibo", {{"app_id", "ab"}, {"secret", "s"}}, false, "invalid_weibo_app_id_format"},
      {"weibo", {{"app_id", "_ab"}, {"secret", "s"}}, false, "invalid_weibo_app_id_format"},
      {"weibo", {{"app_key", "a.b"}, {"appSecret", "s"}}, true, "weibo_ws_credentials_present"},
      {"weibo", {{"appId", "abc"}, {"app_secret", "s"}, {"token_endpoint", "nope"}}, false,
       "invalid_weibo_token_endpoint"},
      {"weibo", {{"appId", "abc"}, {"app_secret", "s"}, {"ws_endpoint", "ftp://x"}, {"ws_url", "wss://ok"}}, false,
       "invalid_weibo_ws_endpoint"},
      {"weibo", {{"appId", "abc"}, {"app_secret", "s"}, {"token_endpoint", "https://t/x"}, {"ws_url", "wss://h"}}, true,
       "weibo_ws_credentials_present"},
  };
  for (const auto& c : cases) {
    const ConnectionTestResult r = checks.at(c.kind)(c.map);
    std::string label = c.kind;
    for (const auto& [k, v] : c.map) label += " " + k + "=" + v;
    EXPECT_EQ(r.ok, c.ok) << label;
    EXPECT_EQ(r.message, c.message) << label;
  }
}

class ValidateInstanceTest : public test::HomeTest {
 protected:
  static ChannelInstanceDto stored(const std::string& id, const std::string& kind, bool creds, Json options) {
    return {.id = id, .channel = kind, .name = "default", .enabled = true, .hasCredentials = creds,
            .options = std::move(options), .acl = nullptr, .projectScope = "all_trusted", .presenter = "auto",
            .status = "configured", .lastError = std::nullopt};
  }
  static std::string message(std::string_view kind, std::string_view id) {
    auto r = validate_instance(kind, id);
    EXPECT_TRUE(r) << (r ? "" : r.error());
    return r ? r->message : std::string();
  }
};

TEST_F(ValidateInstanceTest, StoredInstancesByKind) {
  ASSERT_TRUE(save_channels_file({{
      stored("none", "telegram", false, Json::object()),
      stored("flagged", "telegram", true, Json{{"arr", {1}}}),
      stored("domain", "feishu", false, Json{{"domain", "open.feishu.cn"}}),
      stored("ding", "dingtalk", false, Json{{"client_id", "id"}}),
      stored("line", "line", false, Json{{"port", 9000}, {"channel_secret", "opt"}}),
      stored("line2", "line", false, Json{{"port", 8081}}),
  }}));
  ASSERT_TRUE(save_channel_secrets({{"ding2", {{"client_id", ""}, {"client_secret", ""}}},
                                    {"line", {{"channel_access_token", "t"}, {"channel_secret", "secret"}}},
                                    {"line2", {{"channel_secret", "s"}, {"access_token", "t"}}},
                                    {"other", {{"token", "x"}}}}));
  for (const char* kind : {"telegram", "wecom", "wps-xiezuo"}) {
    EXPECT_EQ(message(kind, "none"), "missing_credentials") << kind;
    EXPECT_EQ(message(kind, "absent"), "missing_credentials") << kind;
  }
  EXPECT_EQ(message("telegram", "flagged"), "missing_token");
  EXPECT_EQ(message("wecom", "flagged"), "missing_wecom_ws:bot_id,bot_secret");
  EXPECT_EQ(message("wps-agentspace", "flagged"), "missing_credentials");
  EXPECT_EQ(message("feishu", "domain"), "missing_app_id_or_secret (app_id=empty, app_secret=empty)");
  EXPECT_EQ(message("dingtalk", "ding"), "missing_client_id_or_secret");
  EXPECT_EQ(message("dingtalk", "ding2"), "credentials_present_stream") << "presence alone counts";
  EXPECT_EQ(message("line", "line"), "line_webhook_credentials_present_custom_port");
  EXPECT_EQ(message("line", "line2"), "line_webhook_credentials_present");
  EXPECT_EQ(message("Telegram", "other"), "credentials_stored") << "kinds are compared exactly";
  EXPECT_EQ(merge_instance_options("line").at("channel_secret"), "secret") << "the secret wins over the option";
  auto r = validate_instance("wps-xiezuo", "other");
  ASSERT_TRUE(r);
  EXPECT_EQ(Json(*r).dump(), R"({"ok":true,"message":"credentials_stored","mock":false})");
}

TEST(FeishuProbeHostsTest, LarkFallbackOnlyWithoutAChosenHost) {
  test::ScopedEnv no_overrides(kImEndpointsFileEnv, std::nullopt);
  const std::string feishu = "https://open.feishu.cn", lark = "https://open.larksuite.com";
  struct Case {
    const char* kind;
    Json options;
    std::vector<std::string> bases;
  };
  for (const Case& c : std::vector<Case>{
           {"feishu", Json::object(), {feishu, lark}},
           {"feishu", nullptr, {feishu, lark}},
           {"feishu", Json{{"domain", "custom"}}, {feishu, lark}},
           {"feishu", Json{{"domain", 5}}, {feishu, lark}},
           {"lark", Json::object(), {lark}},
           {"feishu", Json{{"domain", "open.larksuite.com"}}, {lark}},
           {"feishu", Json{{"domain", "feishu.example.com/"}}, {"https://feishu.example.com"}},
           {"feishu", Json{{"domain", "custom"}, {"custom_domain", "x.corp"}}, {"https://x.corp"}},
           {"lark", Json{{"custom_domain", "y.corp"}}, {"https://y.corp"}},
       }) {
    EXPECT_EQ(feishu_probe_bases(c.kind, c.options), c.bases) << c.kind << " " << c.options.dump();
  }
}

}  // namespace
}  // namespace morvet
