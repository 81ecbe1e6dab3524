// The WeCom connector: AI-bot frames and WebSocket, and the callback receiver driven by raw TCP writes
// with signed, encrypted calls.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <future>
#include <thread>

#include "core/base64.hpp"
#include "core/form_decode.hpp"
#include "core/json_strict.hpp"
#include "remote_im/channels/fake_platform.hpp"
#include "remote_im/channels/raw_http_client.hpp"
#include "remote_im/channels/webhook_channel.hpp"
#include "remote_im/channels/wecom_bot.hpp"
#include "remote_im/channels/wecom_callback.hpp"
#include "remote_im/channels/wecom_xml.hpp"
#include "remote_im/recent_ids_file.hpp"

namespace morvet {
namespace {

using test::raw_http_exchange;
using test::raw_http_request;

// 43 symbols whose last one carries spare bits, as the platform's keys may.
constexpr const char* kWecomEncodingKey = "abcdefghijklmnopqrstuvwxyz0123456789ABCDEFG";
constexpr const char* kWecomToken = "callback-token";
constexpr std::string_view kWecomAccepted = "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 7\r\n\r\nsuccess";
constexpr std::string_view kWecomNotFound = "HTTP/1.1 404\r\nConnection: close\r\n\r\n";
constexpr std::string_view kWecomRefused =
    "HTTP/1.1 401 Unauthorized\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";

// The AES key as the platform's own message crypto takes it: the EncodingAESKey and "=" read as Base64
// (a decoder that ignores the last symbol's spare bits).
std::string wecom_platform_key() {
  const std::string text = std::string(kWecomEncodingKey) + "=";
  unsigned char out[48];
  const int n = EVP_DecodeBlock(out, reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  return std::string(reinterpret_cast<const char*>(out), static_cast<size_t>(n - 1));
}

// What the platform sends: 16 random bytes, the length in network order, the message, the receive id
// (the corporation id for an application, empty for an AI bot); PKCS#7 to 32 bytes; AES-256-CBC with the
// key's first 16 bytes as IV.
std::string wecom_encrypt(const std::string& message, const std::string& receive_id = "") {
  const std::string key = wecom_platform_key();
  std::string plain(16, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(plain.data()), 16);
  for (int shift : {24, 16, 8, 0}) plain.push_back(static_cast<char>((message.size() >> shift) & 0xFF));
  plain += message + receive_id;
  const size_t pad = 32 - plain.size() % 32;
  plain.append(pad, static_cast<char>(pad));
  std::string out(plain.size(), '\0');
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0;
  const auto* k = reinterpret_cast<const unsigned char*>(key.data());
  EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, k, k);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n,
                    reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size()));
  EVP_CIPHER_CTX_free(ctx);
  return base64_encode(out);
}

std::string wecom_now() {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// A query signed as the platform signs it: SHA-1 of the sorted token, timestamp, nonce and encrypted text.
std::string wecom_query(const std::string& encrypted, const std::string& signature = "", const std::string& timestamp = wecom_now()) {
  const std::string sig = signature.empty() ? wecom_signature(kWecomToken, timestamp, "n1", encrypted) : signature;
  return "msg_signature=" + sig + "&timestamp=" + timestamp + "&nonce=n1";
}

std::string wecom_xml_envelope(const std::string& encrypted) {
  return "<xml><ToUserName><![CDATA[corp1]]></ToUserName><Encrypt><![CDATA[" + encrypted +
         "]]></Encrypt><AgentID><![CDATA[1000002]]></AgentID></xml>";
}

std::string wecom_xml_text(const std::string& from, const std::string& content, const std::string& msg_id) {
  return "<xml><ToUserName><![CDATA[corp1]]></ToUserName><FromUserName><![CDATA[" + from +
         "]]></FromUserName>\n<CreateTime>1348831860</CreateTime><MsgType><![CDATA[text]]></MsgType><Content><![CDATA[" +
         content + "]]></Content><MsgId>" + msg_id + "</MsgId><AgentID>1000002</AgentID></xml>";
}

TEST(WecomCrypto, KnownSignatureAndKeyRules) {
  // SHA-1 of "1nonce" + "2ts" + "3enc" + "token" sorted: "1nonce2ts3enctoken".
  EXPECT_EQ(wecom_signature("token", "2ts", "1nonce", "3enc"), "e91c1bf5f1802b4e592642dbf3fec836dd753cba");
  EXPECT_TRUE(wecom_aes_key(kWecomEncodingKey));
  EXPECT_FALSE(wecom_aes_key("short"));
  EXPECT_FALSE(wecom_aes_key(std::string(42, 'a') + "*"));
  const std::string key = *wecom_aes_key(kWecomEncodingKey);
  EXPECT_EQ(key, wecom_platform_key());
  const auto plain = wecom_decrypt(key, wecom_encrypt("hello", "corp1"));
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->message, "hello");
  EXPECT_EQ(plain->receive_id, "corp1");
  EXPECT_FALSE(wecom_decrypt(key, base64_encode(std::string(32, 'x'))));
  EXPECT_FALSE(wecom_decrypt(key, "not base64!"));
}

TEST(WecomFrames, TextFramesBecomeMessages) {
  ChannelInstanceConfig c;
  c.id = "wc1";
  c.channel = "wecom";
  auto m = wecom_frame_message(c, R"({"text":{"content":"hi"},"from":{"userid":"u1"}})");
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, (InboundMessage{"wecom", "wc1", "", "u1", "p2p", "u1", "hi", true}));
  EXPECT_EQ(wecom_frame_message(c, R"({"content":"x","chatid":"c1","msgid":"9"})")->chat_id, "c1");
  EXPECT_EQ(wecom_frame_message(c, R"({"content":"x","from":{"userid":7,"user_id":"u2"}})")->sender_id, "");
  for (const char* none : {R"({"text":{"content":5},"content":"x"})", R"({"content":""})", "not json", R"({"cmd":"ping"})"}) {
    EXPECT_FALSE(wecom_frame_message(c, none)) << none;
  }
}

class WecomChannel : public test::WebhookChannelTest {
 protected:
  void start(std::map<std::string, std::string> secrets) {
    ChannelInstanceConfig c;
    c.id = "wc1";
    c.channel = "wecom";
    c.secrets = std::move(secrets);
    launch([c](InboundSender tx, std::shared_ptr<ShutdownSignal> shutdown, const WebhookServeHooks& hooks) {
      return run_wecom_channel_with(c, std::move(tx), std::move(shutdown), hooks);
    });
  }
  void start_callback(std::map<std::string, std::string> more = {}) {
    std::map<std::string, std::string> secrets{
        {"connect_mode", "webhook"}, {"port", "0"}, {"callback_token", kWecomToken}, {"encoding_aes_key", kWecomEncodingKey}};
    secrets.insert(more.begin(), more.end());
    start(std::move(secrets));
    await_port();
  }
  void restart() override {
    renew();
    start_callback();
  }
  // The n-th genuine call: an AI-bot callback with a message id of its own, signed and encrypted.
  static test::SignedCalls signed_calls() {
    return {[](int n) {
              const std::string enc =
                  wecom_encrypt(R"({"FromUserName":"u1","Content":"call","MsgId":")" + std::to_string(n) + "\"}");
              return raw_http_request("POST", "/wecom/callback?" + wecom_query(enc), {}, Json{{"encrypt", enc}}.dump());
            },
            kWecomAccepted, [] { return "/wecom/callback?" + wecom_query(wecom_encrypt("{}")); }};
  }
};

TEST_F(WecomChannel, SignedCallbacksAreDecryptedAndForwarded) {
  start_callback();
  const std::string enc = wecom_encrypt(R"({"FromUserName":"u1","Content":"hello","MsgId":"9"})");
  const std::string body = Json{{"encrypt", enc}}.dump();
  const std::string request = raw_http_request("POST", "/wecom/callback?" + wecom_query(enc), {}, body);
  const size_t cut = request.find("\r\n\r\n") + 4;
  EXPECT_EQ(raw_http_exchange(port_, {request.substr(0, cut), request.substr(cut, 5), request.substr(cut + 5)}), kWecomAccepted);
  auto got = drain();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], (InboundMessage{"wecom", "wc1", "9", "u1", "p2p", "u1", "hello", true}));

  // The platform's answers, each with the line that tells the client the connection closes after it.
  EXPECT_EQ(kWecomAccepted.size(), 45u + 19u);
  EXPECT_EQ(kWecomNotFound.size(), 16u + 19u);
  const std::string empty_text = wecom_encrypt(R"({"FromUserName":"u1","Content":""})");
  struct Case {
    std::string request;
    std::string_view answer;
  } cases[] = {
      {raw_http_request("POST", "/other?" + wecom_query(enc), {}, body), kWecomNotFound},
      // Plain posts and posts signed with another token are refused.
      {raw_http_request("POST", "/wecom/callback", {}, R"({"FromUserName":"u1","Content":"x"})"), kWecomRefused},
      {raw_http_request("POST", "/wecom/callback?" + wecom_query(enc, std::string(40, 'a')), {}, body), kWecomRefused},
      {raw_http_request("POST", "/wecom/callback?" + wecom_query(empty_text), {}, Json{{"encrypt", empty_text}}.dump()),
       kWecomAccepted},
  };
  for (const auto& c : cases) EXPECT_EQ(raw_http_exchange(port_, {c.request}), c.answer) << c.request;
  EXPECT_TRUE(drain().empty());
}

TEST_F(WecomChannel, ApplicationXmlAndAiBotJsonCallbacksReachTheBridgeOnce) {
  start_callback({{"corp_id", "corp1"}});
  const std::string app = wecom_encrypt(wecom_xml_text("zhangsan", "hello from the app", "1234567890123456"), "corp1");
  const std::string app_call = raw_http_request("POST", "/wecom/callback?" + wecom_query(app), {"Content-Type: text/xml"},
                                                wecom_xml_envelope(app));
  const std::string bot = wecom_encrypt(R"({"msgid":"m-77","aibotid":"b1","chattype":"single","from":{"userid":"lisi"},)"
                                        R"("msgtype":"text","text":{"content":"hello from the bot"}})");
  const std::string bot_call = raw_http_request("POST", "/wecom/callback?" + wecom_query(bot), {}, Json{{"encrypt", bot}}.dump());
  // The platform posts again when the answer is slow: each is answered, and runs once.
  for (const auto& call : {app_call, bot_call, app_call, bot_call}) EXPECT_EQ(raw_http_exchange(port_, {call}), kWecomAccepted);
  auto got = drain();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], (InboundMessage{"wecom", "wc1", "1234567890123456", "zhangsan", "p2p", "zhangsan", "hello from the app", true}));
  EXPECT_EQ(got[1], (InboundMessage{"wecom", "wc1", "m-77", "lisi", "p2p", "lisi", "hello from the bot", true}));
}

TEST_F(WecomChannel, StaleForeignAndMalformedCallbacksAreRefused) {
  start_callback({{"corp_id", "corp1"}});
  const std::string bot_text = R"({"msgid":"m1","from":{"userid":"u1"},"text":{"content":"hi"}})";
  const std::string bot = wecom_encrypt(bot_text);
  const std::string bot_foreign = wecom_encrypt(bot_text, "corp2");
  const std::string good = wecom_encrypt(wecom_xml_text("u1", "hi", "1"), "corp1");
  const std::string foreign = wecom_encrypt(wecom_xml_text("u1", "hi", "1"), "corp2");
  const std::string doctype = "<!DOCTYPE xml [<!ENTITY e \"x\">]>" + wecom_xml_envelope(good);
  auto json_call = [](const std::string& enc, const std::string& timestamp = wecom_now()) {
    return raw_http_request("POST", "/wecom/callback?" + wecom_query(enc, "", timestamp), {}, Json{{"encrypt", enc}}.dump());
  };
  struct Case {
    const char* what;
    std::string request;
  } cases[] = {
      {"signed in 2001", json_call(bot, "1000000000")},
      {"an hour ahead", json_call(bot, std::to_string(std::stoll(wecom_now()) + 3600))},
      {"AI-bot form for a receive id", json_call(bot_foreign)},
      {"application form for another corporation",
       raw_http_request("POST", "/wecom/callback?" + wecom_query(foreign), {}, wecom_xml_envelope(foreign))},
      {"a DOCTYPE", raw_http_request("POST", "/wecom/callback?" + wecom_query(good), {}, doctype)},
  };
  for (const auto& c : cases) EXPECT_EQ(raw_http_exchange(port_, {c.request}), kWecomRefused) << c.what;
  const std::string old_echo = "/x?" + wecom_query(bot, "", "1000000000") + "&echostr=" + percent_encode_component(bot);
  EXPECT_EQ(raw_http_exchange(port_, {raw_http_request("GET", old_echo, {}, "")}), kWecomRefused);
  EXPECT_TRUE(drain().empty());
}

TEST_F(WecomChannel, SignedCallsWhoseBodyFollowsTheHeadKeepTheirSlotsThroughAFloodOfIdleConnections) {
  start_callback();
  expect_calls_through_idle_flood(signed_calls());
}

// Kept-open heads and a churn of bare connections at once, from the caller every tunnelled call comes
// from: a genuine signed call is answered on its first post and handed on once.
TEST_F(WecomChannel, HeadsAndChurnTogetherDoNotShutSignedCallsOut) {
  start_callback();
  expect_calls_through_heads_and_churn(signed_calls(), 4);
}

// Half-sent heads, one after another, push out no call whose head came and whose body follows.
TEST_F(WecomChannel, HalfSentHeadsDoNotPushOutCallsWaitingForTheirBody) {
  start_callback();
  expect_calls_through_part_head_floods(signed_calls());
}

// Heads that declare a body and never send it (or drip it), from the caller every tunnelled call comes
// from, hold no slot long: every genuine call is answered, within the posts a platform makes, while such a
// flood runs, and handled once.
TEST_F(WecomChannel, HeadsWithoutABodyDoNotKeepSignedCallsOut) {
  start_callback();
  expect_calls_through_head_floods(signed_calls());
}

// Floods of whole or half-sent heads opened 200 a second and held under a second, and of heads
// dripping their body: each genuine call, posted once, is answered, whether its body follows its head
// at once or a moment later, or it connected first and stayed silent a moment.
TEST_F(WecomChannel, HeldAndDrippingHeadsDoNotShutCallsOut) {
  start_callback();
  expect_calls_through_held_floods(signed_calls());
}

// Waiting connections are cheap: thousands of them are all kept while a genuine call is answered.
TEST_F(WecomChannel, TwoThousandWaitingConnectionsAreKeptBesideACall) {
  start_callback();
  expect_waiting_connections_kept(signed_calls());
}

// 15,000 connections from 64 loopback addresses, more than the receiver keeps: every genuine call is
// answered.
TEST_F(WecomChannel, AFloodOfConnectionsFromManyAddressesLetsEveryCallThrough) {
  start_callback();
  expect_calls_through_address_flood(signed_calls(), 15000);
}

// A reverse proxy in front of the receiver pools its connections to it: its next post after an idle
// moment is answered.
TEST_F(WecomChannel, AKeptConnectionsNextPostIsAnswered) {
  start_callback();
  expect_kept_connection_posts_answered(signed_calls());
}

// A call whose message could not be handed to the bridge (it was stopping) is taken when the platform
// posts it again after the restart: an id counts as seen only once the bridge has the message.
TEST_F(WecomChannel, ACallNotHandedOnDuringAStopIsTakenWhenPostedAgain) {
  start_callback();
  const std::string enc = wecom_encrypt(R"({"FromUserName":"u1","Content":"during the stop","MsgId":"77"})");
  expect_call_taken_after_the_stop(
      raw_http_request("POST", "/wecom/callback?" + wecom_query(enc), {}, Json{{"encrypt", enc}}.dump()),
      kWecomAccepted);
}

TEST_F(WecomChannel, ASignedCallReplayedAfterARestartIsNotHandledAgain) {
  start_callback();
  // One message with an id, one without: the call itself is known by its signature.
  const std::string with_id = wecom_encrypt(R"({"FromUserName":"u1","Content":"deploy","MsgId":"41"})");
  const std::string without_id = wecom_encrypt(R"({"FromUserName":"u1","Content":"drop db"})");
  std::vector<std::string> calls;
  for (const auto& enc : {with_id, without_id})
    calls.push_back(raw_http_request("POST", "/wecom/callback?" + wecom_query(enc), {}, Json{{"encrypt", enc}}.dump()));
  expect_replays_refused_after_restarts(calls, kWecomAccepted);
}

TEST_F(WecomChannel, ApplicationCallbacksNeedTheCorporationId) {
  start_callback();
  const std::string app = wecom_encrypt(wecom_xml_text("u1", "hi", "1"), "corp1");
  EXPECT_EQ(raw_http_exchange(port_, {raw_http_request("POST", "/wecom/callback?" + wecom_query(app), {}, wecom_xml_envelope(app))}),
            kWecomRefused);
  EXPECT_TRUE(drain().empty());
}

TEST(WecomXml, ReadsTheFlatFormAndNothingElse) {
  const auto fields = read_wecom_xml(
      "<?xml version=\"1.0\"?>\n<xml>\n  <A><![CDATA[x <y> & ]]]]><![CDATA[>]]></A>\n  <B>12</B><C/><D>a &amp; b &lt;c&gt;</D>\n</xml>\n");
  ASSERT_TRUE(fields) << fields.error();
  EXPECT_EQ(*fields, (Json{{"A", "x <y> & ]]>"}, {"B", "12"}, {"C", ""}, {"D", "a & b <c>"}}));
  for (const char* bad : {
           "<!DOCTYPE xml><xml><A>1</A></xml>",
           "<xml><!DOCTYPE x><A>1</A></xml>",
           "<xml><A>&ext;</A></xml>",
           "<xml><A>&#65;</A></xml>",
           "<xml><A id=\"1\">1</A></xml>",
           "<xml><A><B>1</B></A></xml>",
           "<xml><A>1</A><A>2</A></xml>",
           "<xml><!-- c --><A>1</A></xml>",
           "<xml>text<A>1</A></xml>",
           "<xml><A>1</B></xml>",
           "<xml><A><![CDATA[1</A></xml>",
           "<xml><A>1</A></xml><xml/>",
           "<root><A>1</A></root>",
           "<xml><A>1</A>",
       }) {
    EXPECT_FALSE(read_wecom_xml(bad)) << bad;
  }
}

TEST_F(WecomChannel, UrlVerificationEchoesTheDecryptedEchostr) {
  start_callback({{"corp_id", "corp1"}});
  const std::string enc = wecom_encrypt("echo-4711", "corp1");
  const std::string target = "/anywhere?" + wecom_query(enc) + "&echostr=" + percent_encode_component(enc);
  EXPECT_EQ(raw_http_exchange(port_, {raw_http_request("GET", target, {}, "")}),
            "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 9\r\n\r\necho-4711");
  const std::string forged = "/anywhere?" + wecom_query(enc, std::string(40, 'b')) + "&echostr=" + percent_encode_component(enc);
  EXPECT_EQ(raw_http_exchange(port_, {raw_http_request("GET", forged, {}, "")}), kWecomRefused);
  // Without echostr a GET falls through to the path test.
  EXPECT_EQ(raw_http_exchange(port_, {raw_http_request("GET", "/anywhere", {}, "")}), kWecomNotFound);
}

TEST_F(WecomChannel, CallbackModeNeedsItsKeys) {
  auto shutdown = std::make_shared<ShutdownSignal>();
  ChannelInstanceConfig c;
  c.secrets = {{"connect_mode", "webhook"}, {"port", "0"}};
  EXPECT_EQ(run_wecom_channel(c, queue_->sender(), shutdown).error(), "wecom webhook: missing callback_token");
  c.secrets["callback_token"] = "t";
  EXPECT_EQ(run_wecom_channel(c, queue_->sender(), shutdown).error(), "wecom webhook: missing encoding_aes_key");
  c.secrets["encoding_aes_key"] = "short";
  EXPECT_TRUE(run_wecom_channel(c, queue_->sender(), shutdown).error().starts_with("wecom webhook: "));
  // Any other mode word runs the WebSocket mode.
  c.secrets = {{"connect_mode", "Webhook"}};
  EXPECT_EQ(run_wecom_channel(c, queue_->sender(), shutdown).error(), "wecom ws: missing bot_id");
  c.secrets["bot_id"] = "b";
  EXPECT_EQ(run_wecom_channel(c, queue_->sender(), shutdown).error(), "wecom ws: missing bot_secret");
}

TEST_F(WecomChannel, TheBotWebSocketAuthenticatesAndForwardsFrames) {
  test::FakePlatform platform;
  std::promise<std::pair<std::string, std::string>> hello;
  platform.on_ws([&](const test::UpstreamRequest& r, test::UpstreamWsPeer& peer) {
    auto auth = peer.read();
    hello.set_value({r.target, auth ? auth->data : ""});
    peer.send_text(R"({"cmd":"aibot_msg_callback","text":{"content":"hi"},"from":{"userid":"u1"},"chatid":"c1"})");
    while (peer.read()) {
    }
  });
  start({{"bot_id", "b1"}, {"bot_secret", "s1"}});
  bool timed_out = false;
  auto m = queue_->receive_for(std::chrono::seconds(10), &timed_out);
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, (InboundMessage{"wecom", "wc1", "", "c1", "p2p", "u1", "hi", true}));
  auto [target, auth] = hello.get_future().get();
  EXPECT_EQ(target, "/?bot_id=b1&bot_secret=s1");
  EXPECT_EQ(auth, R"({"bot_id":"b1","bot_secret":"s1","cmd":"auth"})");
  shutdown_->trigger();
  task_.join();
  EXPECT_TRUE(outcome_);
}

}  // namespace
}  // namespace morvet
