// Reply delivery against the fake platform: each kind's request, its errors, and long replies.
#include <gtest/gtest.h>

#include "core/json_strict.hpp"
#include "remote_im/channels/senders.hpp"
#include "remote_im/outbound.hpp"
#include "remote_im/channels/fake_platform.hpp"
#include "remote_im/channels/text_split.hpp"
#include "support/loopback_listener.hpp"

namespace morvet {
namespace {

using test::CannedReply;
using test::FakePlatform;

// Delivers replies through dispatch_outbound and dispatch_outbound_typed to a FakePlatform, then
// checks the requests it recorded or the error that came back. one_instance wraps a kind and its
// settings in a context under the id inst, which the sends name as their target instance. Two
// tests run tables of cases, the others follow kinds that need a token first, pick between two
// targets or split a long text. The _instance_id setting is overwritten with inst, so a caller's
// own value does not survive.
OutboundContext one_instance(const std::string& kind, std::map<std::string, std::string> config) {
  config["_instance_id"] = "inst";
  return {{"inst", OutboundCreds{kind, Json::object(), std::move(config)}}};
}

// body decides how a row is checked: if it is null, the recorded body is compared with form as raw
// text; otherwise it is parsed as JSON and form is ignored.
struct BranchCase {
  std::string kind;
  std::map<std::string, std::string> config;
  std::string method;
  std::string target;  // the whole request target
  std::string header;  // "name: value" that must be present, or empty
  Json body;           // the JSON body, or null for a form body checked as text
  std::string form;
};

class OutboundBranches : public test::HomeTest {};

TEST_F(OutboundBranches, EachKindSendsItsRequest) {
  const std::string tok = "secret-token-1234";
  // The token is part of the path for telegram, a header for discord, slack, line and qq, and a
  // form field for weibo. The qq row holds PLATFORM_WS in place of an address, as the platform's
  // port is not known until the loop creates it.
  std::vector<BranchCase> cases = {
      {"telegram", {{"bot_token", tok}}, "POST", "/bot" + tok + "/sendMessage", "",
       Json{{"chat_id", "42"}, {"text", "hi"}, {"parse_mode", "Markdown"}}, ""},
      {"discord", {{"bot_token", tok}}, "POST", "/api/v10/channels/42/messages", "authorization: Bot " + tok,
       Json{{"content", "hi"}}, ""},
      {"slack", {{"token", tok}}, "POST", "/api/chat.postMessage", "authorization: Bearer " + tok,
       Json{{"channel", "42"}, {"text", "hi"}}, ""},
      {"line", {{"channel_access_token", tok}}, "POST", "/v2/bot/message/push", "authorization: Bearer " + tok,
       Json{{"to", "42"}, {"messages", Json::array({Json{{"type", "text"}, {"text", "hi"}}})}}, ""},
      {"weibo", {{"token", tok}}, "POST", "/2/direct_messages/new.json", "", Json(),
       "access_token=" + tok + "&uid=42&text=hi"},
      {"qq", {{"ws_url", "PLATFORM_WS/onebot/"}, {"token", tok}}, "POST", "/onebot/send_group_msg",
       "authorization: Bearer " + tok, Json{{"group_id", 42}, {"user_id", 42}, {"message", "hi"}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    // A new platform for each row keeps the count of one request below independent of the rows
    // before.
    FakePlatform platform;
    // The empty target matches whatever path the kind posts to, so a wrong path shows up in the
    // target comparison instead of as a failed send.
    platform.reply("POST", "", {CannedReply{200, R"({"ok":true})"}});
    auto config = c.config;
    for (auto& [k, v] : config) {
      // PLATFORM_WS is 11 characters long, so substr(11) keeps /onebot/. The send then goes over
      // HTTP to /onebot/send_group_msg, which shows that the address is derived from ws_url when
      // no http_url is set.
      if (v.rfind("PLATFORM_WS", 0) == 0) v = platform.ws_base() + v.substr(11);
    }
    ASSERT_TRUE(dispatch_outbound(one_instance(c.kind, config), "inst", "42", "hi", std::nullopt));
    auto reqs = platform.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, c.method);
    EXPECT_EQ(reqs[0].target, c.target);
    EXPECT_EQ(reqs[0].header("user-agent"), "Morvet GUI-RemoteIM/1.0");
    if (!c.header.empty()) {
      // For "authorization: Bot x" the name ends at the first ": " and the value starts two
      // characters later.
      const auto colon = c.header.find(": ");
      EXPECT_EQ(reqs[0].header(c.header.substr(0, colon)), c.header.substr(colon + 2));
    }
    if (c.body.is_null()) {
      EXPECT_EQ(reqs[0].body, c.form);
    } else {
      EXPECT_EQ(*parse_json(reqs[0].body), c.body);
    }
  }
}

TEST_F(OutboundBranches, MatrixAndWecomAndWpsTwoStepRequests) {
  FakePlatform platform;
  platform.reply("PUT", "/_matrix/", {CannedReply{200, "{}"}});
  platform.reply("GET", "/cgi-bin/gettoken", {CannedReply{200, R"({"access_token":"wt"})"}});
  platform.reply("POST", "/cgi-bin/message/send", {CannedReply{200, "{}"}});
  platform.reply("POST", "/oauth2/token", {CannedReply{200, R"({"access_token":"pt"})"}});
  platform.reply("POST", "/kopen/woa/v1/messages/send", {CannedReply{200, "{}"}});

  // The & in the token has to be escaped, or the query would end the token at a and start a new
  // parameter.
  ASSERT_TRUE(dispatch_outbound(one_instance("matrix", {{"homeserver", platform.base() + "//"}, {"access_token", "a&b"}}),
                                "inst", "!room:example.org", "hi", std::nullopt));
  ASSERT_TRUE(dispatch_outbound(one_instance("matrix", {{"homeserver", platform.base()}, {"access_token", "a"}}),
                                "inst", "!room:example.org", "hi", std::nullopt));
  auto puts = platform.requests("/_matrix/");
  ASSERT_EQ(puts.size(), 2u);
  // The room id is one path segment: ! becomes %21 and : becomes %3A, while the dot stays.
  EXPECT_TRUE(puts[0].target.starts_with("/_matrix/client/v3/rooms/%21room%3Aexample.org/send/m.room.message/"));
  EXPECT_TRUE(puts[0].target.ends_with("?access_token=a%26b"));
  // The last path segment is the transaction id, and a homeserver treats a repeated one as the
  // same message, so two equal texts need different ids. The query is cut off first because the
  // two tokens differ, which would make the targets unequal anyway.
  EXPECT_NE(puts[0].target.substr(0, puts[0].target.find('?')), puts[1].target.substr(0, puts[1].target.find('?')));
  EXPECT_EQ(*parse_json(puts[0].body), (Json{{"msgtype", "m.text"}, {"body", "hi"}}));

  // The agent id x7 is not a number and is sent as 0 instead of failing the send; the space in the
  // secret is escaped as %20.
  ASSERT_TRUE(dispatch_outbound(
      one_instance("wecom", {{"corp_id", "c1"}, {"corp_secret", "s 1"}, {"agent_id", "x7"}}), "inst", "u1", "hi", std::nullopt));
  EXPECT_EQ(platform.requests("/cgi-bin/gettoken")[0].target, "/cgi-bin/gettoken?corpid=c1&corpsecret=s%201");
  auto send = platform.requests("/cgi-bin/message/send");
  ASSERT_EQ(send.size(), 1u);
  // The token wt from the gettoken reply is carried into the query of the send.
  EXPECT_EQ(send[0].target, "/cgi-bin/message/send?access_token=wt");
  EXPECT_EQ(*parse_json(send[0].body),
            (Json{{"touser", "u1"}, {"msgtype", "text"}, {"agentid", 0}, {"text", {{"content", "hi"}}}}));

  ASSERT_TRUE(dispatch_outbound(one_instance("wps-xiezuo", {{"app_id", "ap"}, {"app_secret", "sec"}}), "inst", "u2", "hi",
                                std::nullopt));
  // The token request is a form, not JSON; the pt it returns becomes the bearer token of the
  // message request.
  EXPECT_EQ(platform.requests("/oauth2/token")[0].body, "grant_type=client_credentials&client_id=ap&client_secret=sec");
  auto wps = platform.requests("/kopen/woa/v1/messages/send");
  ASSERT_EQ(wps.size(), 1u);
  EXPECT_EQ(wps[0].header("authorization"), "Bearer pt");
  EXPECT_EQ(*parse_json(wps[0].body),
            (Json{{"app_id", "ap"}, {"to_user", "u2"}, {"msg_type", "text"}, {"content", {{"text", "hi"}}}}));
}

TEST_F(OutboundBranches, RefusalsAndMissingSettingsAreErrors) {
  FakePlatform platform;
  // Slack reports a refusal inside a 200 reply, so the HTTP status alone would count this as
  // delivered.
  platform.reply("POST", "/api/chat.postMessage", {CannedReply{200, R"({"ok":false,"error":"channel_not_found"})"}});
  platform.reply("POST", "/v2/bot/message/push", {CannedReply{400, "bad to"}});
  platform.reply("POST", "/api/v10/", {CannedReply{403, "{}"}});
  platform.reply("POST", "/oauth2/token", {CannedReply{200, R"({"access_token":"pt"})"}});
  platform.reply("POST", "/kopen/", {CannedReply{403, "{}"}});
  // Covers both /send_group_msg and /send_private_msg, so qq has no second target left that could
  // succeed.
  platform.reply("POST", "/send_", {CannedReply{500, "{}"}});
  struct Case {
    std::string kind;
    std::map<std::string, std::string> config;
    std::string error;
  };
  // An empty bot_token counts as absent, and telegram does not fall back to token. Kinds are
  // matched by exact case, so Telegram is unknown. The line error quotes the reply's body, while
  // discord, qq and wps give the status.
  const std::vector<Case> cases = {
      {"slack", {{"bot_token", "t"}}, "slack post: channel_not_found"},
      {"line", {{"channel_access_token", "t"}}, "line push failed: bad to"},
      {"discord", {{"bot_token", "t"}}, "discord send: 403 Forbidden"},
      {"telegram", {{"bot_token", ""}, {"token", "t"}}, "missing bot_token"},
      {"matrix", {{"access_token", "t"}}, "missing homeserver"},
      {"qq", {}, "qq: missing http_url for send"},
      {"qq", {{"http_url", platform.base()}}, "qq send: 500 Internal Server Error"},
      {"wecom", {{"corp_id", "c"}}, "wecom: no webhook and no corp_id/corp_secret to send with"},
      {"wps-xiezuo", {{"app_id", "a"}, {"app_secret", "s"}}, "wps send: 403 Forbidden"},
      {"generic", {}, "no reply delivery for channel kind generic"},
      {"Telegram", {{"bot_token", "t"}}, "no reply delivery for channel kind Telegram"},
      {"wps-agentspace", {{"app_id", "a"}, {"app_secret", "s"}}, "no reply delivery for channel kind wps-agentspace"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    auto st = dispatch_outbound(one_instance(c.kind, c.config), "inst", "42", "hi", std::nullopt);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), c.error);
  }
  // With an empty context the send fails at the lookup, before the kind matters.
  EXPECT_EQ(dispatch_outbound({}, "nope", "42", "hi", std::nullopt).error(), "no outbound creds for nope");
}

TEST_F(OutboundBranches, DroppedKindsKeepTheirWarnLines) {
  FakePlatform platform;
  platform.reply("POST", "/oauth2/token", {CannedReply{200, R"({"access_token":"pt"})"}});
  platform.reply("POST", "/kopen/", {CannedReply{403, "{}"}});
  // Has to exist before the sends, as it is their log lines that are checked. The returned
  // statuses are dropped on purpose; the test for refusals compares those.
  test::LogCapture logs;
  (void)dispatch_outbound(one_instance("generic", {}), "inst", "42", "hi", std::nullopt);
  (void)dispatch_outbound(one_instance("wps-xiezuo", {{"app_id", "a"}, {"app_secret", "s"}}), "inst", "42", "hi",
                          std::nullopt);
  EXPECT_TRUE(logs.contains("outbound reply not implemented; dropping"));
  // The log says "wps send status 403 Forbidden" while the returned error reads "wps send: 403
  // Forbidden", so the two texts have to be changed separately.
  EXPECT_TRUE(logs.contains("wps send status 403 Forbidden"));
}

TEST_F(OutboundBranches, QqAnswersInTheChatTypeTheMessageCameFrom) {
  FakePlatform platform;
  platform.reply("POST", "/send_", {CannedReply{200, "{}"}});
  // The trailing slash of http_url must not be doubled: the targets below start with a single one.
  auto ctx = one_instance("qq", {{"http_url", platform.base() + "/"}});
  ASSERT_TRUE(dispatch_outbound_typed(ctx, "inst", "1001", "p2p", "hi", std::nullopt));
  ASSERT_TRUE(dispatch_outbound_typed(ctx, "inst", "1001", "group", "hi", std::nullopt));
  auto reqs = platform.requests("/send_");
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].target, "/send_private_msg");
  EXPECT_EQ(reqs[1].target, "/send_group_msg");
  // Without a chat type the group is tried first, then the user; a non-number id goes as null.
  platform.reply("POST", "/send_group_msg", {CannedReply{500, "{}"}});
  ASSERT_TRUE(dispatch_outbound(ctx, "inst", "abc", "hi", std::nullopt));
  reqs = platform.requests("/send_");
  // Two from the typed sends, then the refused group message and the private one. The second
  // attempt gets a 200, so the whole call counts as delivered.
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[2].target, "/send_group_msg");
  EXPECT_EQ(reqs[3].target, "/send_private_msg");
  EXPECT_EQ(*parse_json(reqs[3].body), (Json{{"group_id", nullptr}, {"user_id", nullptr}, {"message", "hi"}}));
}

TEST_F(OutboundBranches, LongRepliesArriveAsSeveralMessages) {
  FakePlatform platform;
  platform.reply("POST", "", {CannedReply{200, R"({"ok":true})"}});
  std::string text;
  // Every third character takes two bytes, so the text has 4500 code points but 6000 bytes, and a
  // cut at a fixed byte count could fall inside a character.
  for (int i = 0; i < 4500; ++i) text += (i % 3 == 0) ? "\xC3\xA9" : "a";
  ASSERT_TRUE(dispatch_outbound(one_instance("discord", {{"bot_token", "t"}}), "inst", "42", text, std::nullopt));
  auto reqs = platform.requests("/api/v10/");
  // At most 2000 code points fit in a message, so 4500 need three.
  ASSERT_EQ(reqs.size(), 3u);
  std::string joined;
  for (const auto& r : reqs) {
    const std::string part = (*parse_json(r.body))["content"].get<std::string>();
    EXPECT_LE(text_length(part, TextUnit::CodePoints), 2000u);
    joined += part;
  }
  // Joining the parts gives back the exact text: nothing is lost, added or reordered at the cuts.
  EXPECT_EQ(joined, text);

  // Telegram's limit is larger than discord's: 5000 characters fit in two messages, where 2000
  // each would need three.
  std::string long_tg(5000, 'x');
  ASSERT_TRUE(dispatch_outbound(one_instance("telegram", {{"bot_token", "t"}}), "inst", "42", long_tg, std::nullopt));
  EXPECT_EQ(platform.requests("/sendMessage").size(), 2u);
}

TEST_F(OutboundBranches, NoErrorTextCarriesTheToken) {
  // A closed port: the request fails before any reply.
  test::LoopbackListener closed;
  // The port is read while the listener is still open; closing it then leaves a port number that
  // refuses connections.
  const std::string port = std::to_string(closed.port);
  ::close(closed.fd);
  // The descriptor is already closed and its number may be handed out again, so the listener must
  // not go on holding it.
  closed.fd = -1;
  test::ScopedEnv env(kImEndpointsFileEnv, std::nullopt);
  auto st = dispatch_outbound(
      one_instance("matrix", {{"homeserver", "http://127.0.0.1:" + port}, {"access_token", "very-secret-token"}}), "inst",
      "!r:x", "hi", std::nullopt);
  ASSERT_FALSE(st);
  // Matrix carries the token in the query of its URL, so an error text that quoted the URL would
  // expose it.
  EXPECT_EQ(st.error().find("very-secret-token"), std::string::npos);
  // Looks for a piece of the path as well, so an error that quotes the URL with only the token
  // removed fails too.
  EXPECT_EQ(st.error().find("_matrix"), std::string::npos);
}

}  // namespace
}  // namespace morvet
