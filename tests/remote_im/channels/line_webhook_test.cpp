// The LINE webhook receiver driven by raw TCP writes: path test, signature check, events, limits.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>

#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "core/base64.hpp"
#include "core/json_strict.hpp"
#include "remote_im/channel_store.hpp"
#include "remote_im/channels/instance.hpp"
#include "remote_im/channels/line_webhook.hpp"
#include "remote_im/channels/raw_http_client.hpp"
#include "remote_im/channels/webhook_channel.hpp"
#include "remote_im/recent_ids_file.hpp"
#include "remote_im/state.hpp"
#include "support/temp_home.hpp"

namespace morvet {
namespace {

using test::raw_http_exchange;
using test::raw_http_request;

constexpr const char* kLineSecret = "line-channel-secret";
constexpr std::string_view kCloseLine = "Connection: close\r\n";
constexpr std::string_view kLineOk = "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nOK";
constexpr std::string_view kLineDenied = "HTTP/1.1 401 Unauthorized\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
constexpr std::string_view kLineMissing = "HTTP/1.1 404 Not Found\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";

// The signature LINE puts on a body, computed apart from the receiver's own check.
std::string line_sign(const std::string& body) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), kLineSecret, static_cast<int>(std::strlen(kLineSecret)),
       reinterpret_cast<const unsigned char*>(body.data()), body.size(), mac, &len);
  return base64_encode(std::string_view(reinterpret_cast<const char*>(mac), len));
}

// Now, as LINE stamps an event.
int64_t line_now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class LineWebhook : public test::WebhookChannelTest {
 protected:
  void start(WebhookReceiverOptions limits = {}, Json options = Json{{"port", "0"}}) {
    ChannelInstanceConfig c;
    c.id = "ln1";
    c.channel = "line";
    c.options = std::move(options);
    c.secrets = {{"channel_secret", kLineSecret}, {"channel_access_token", "tok"}};
    launch(
        [c](InboundSender tx, std::shared_ptr<ShutdownSignal> shutdown, const WebhookServeHooks& hooks) {
          return run_line_channel_with(c, std::move(tx), std::move(shutdown), hooks);
        },
        limits);
    await_port();
  }
  void restart() override {
    renew();
    start();
  }
  std::string signed_call(const Json& events) {
    const std::string body = Json{{"events", events}}.dump();
    return raw_http_request("POST", "/line/callback", {"x-line-signature: " + line_sign(body)}, body);
  }
  // The n-th genuine call: one text event from a user, signed.
  test::SignedCalls signed_calls() {
    return {[this](int n) {
              return signed_call(Json::array({{{"type", "message"},
                                               {"timestamp", line_now_ms()},
                                               {"source", {{"userId", "U1"}}},
                                               {"message", {{"text", "call " + std::to_string(n)}}}}}));
            },
            kLineOk, [] { return std::string("/line/callback"); }};
  }
};

TEST(LineSignature, MatchesTheHmacOfTheBodyOnly) {
  // HMAC-SHA256("key", "The quick brown fox jumps over the lazy dog"), in Base64.
  const std::string known = "97yD9DBThCSxMpjmqm+xQ+9NWaFJRhdZl0edvC0aPNg=";
  EXPECT_TRUE(verify_line_signature("key", "The quick brown fox jumps over the lazy dog", known));
  EXPECT_TRUE(verify_line_signature("key", "The quick brown fox jumps over the lazy dog", "  " + known + " "));
  EXPECT_FALSE(verify_line_signature("key", "The quick brown fox jumps over the lazy dog!", known));
  EXPECT_FALSE(verify_line_signature("key", "x", std::nullopt));
  EXPECT_FALSE(verify_line_signature("key", "x", std::string("  ")));
  EXPECT_FALSE(verify_line_signature("key", "The quick brown fox jumps over the lazy dog", known.substr(0, 43)));
}

TEST_F(LineWebhook, AnswersByPathAndSignatureAndForwardsTextEvents) {
  start();
  const Json events = {
      {"events", Json::array({
                     {{"type", "message"},
                      {"timestamp", line_now_ms()},
                      {"replyToken", "r1"},
                      {"source", {{"userId", "U1"}}},
                      {"message", {{"type", "text"}, {"text", "hello"}}}},
                     {{"type", "follow"}, {"source", {{"userId", "U2"}}}},
                     {{"type", "message"}, {"timestamp", line_now_ms()}, {"message", {{"type", "text"}, {"text", ""}}}},
                     {{"type", "message"},
                      {"timestamp", line_now_ms()},
                      {"source", {{"groupId", "G"}}},
                      {"message", {{"text", "second"}}}},
                 })}};
  const std::string body = events.dump();
  const std::string signed_request = raw_http_request("POST", "/line/callback", {"X-LINE-SIGNATURE: " + line_sign(body)}, body);
  // Head and body split across segments, the body itself in two.
  const size_t cut = signed_request.find("\r\n\r\n") + 4;
  EXPECT_EQ(raw_http_exchange(port_, {signed_request.substr(0, 20), signed_request.substr(20, cut - 20),
                                      signed_request.substr(cut, 10), signed_request.substr(cut + 10)}),
            kLineOk);
  auto got = drain();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], (InboundMessage{"line", "ln1", "r1", "U1", "p2p", "U1", "hello", true}));
  EXPECT_EQ(got[1], (InboundMessage{"line", "ln1", "", "", "p2p", "", "second", true}));

  // The platform's answers, each with the line that tells the client the connection closes after it.
  EXPECT_EQ(kLineOk.size(), 40u + kCloseLine.size());
  EXPECT_EQ(kLineDenied.size(), 48u + kCloseLine.size());
  EXPECT_EQ(kLineMissing.size(), 45u + kCloseLine.size());
  struct Case {
    std::string request;
    std::string_view answer;
  } cases[] = {
      {raw_http_request("POST", "/elsewhere", {"x-line-signature: " + line_sign(body)}, body), kLineMissing},
      {raw_http_request("POST", "/line/callback", {"x-line-signature: AAAA"}, body), kLineDenied},
      {raw_http_request("POST", "/line/callback", {}, body), kLineDenied},
      // The name in lower case and no blank after the colon; the path found in the query.
      {raw_http_request("GET", "/hook?to=/line/callback", {"x-line-signature:" + line_sign("not json")}, "not json"), kLineOk},
  };
  for (const auto& c : cases) EXPECT_EQ(raw_http_exchange(port_, {c.request}), c.answer) << c.request;
  EXPECT_TRUE(drain().empty());
  EXPECT_EQ(raw_http_exchange(port_, {}), "");
}

TEST_F(LineWebhook, SlowOversizedAndSurplusConnectionsAreDroppedUnanswered) {
  WebhookReceiverOptions limits;
  limits.read_timeout = std::chrono::milliseconds(300);
  limits.max_connections = 1;
  start(limits);
  // A request that never completes is closed once its time is up.
  EXPECT_EQ(raw_http_exchange(port_, {"POST /line/callback HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc"}, true), "");
  // A body over the cap is not read.
  const std::string big(70 * 1024, 'x');
  EXPECT_EQ(raw_http_exchange(port_, {raw_http_request("POST", "/line/callback", {}, big)}), "");
  // A connection still sending its request gives its slot up to a new one.
  auto slow = std::async(std::launch::async, [&] { return raw_http_exchange(port_, {"POST /line/callback HTTP/1.1\r\n"}, true); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(raw_http_exchange(port_, {raw_http_request("POST", "/x", {}, "")}), kLineMissing);
  EXPECT_EQ(slow.get(), "");
}

TEST_F(LineWebhook, ASlotWhoseRequestIsBeingAnsweredIsKept) {
  WebhookReceiverOptions limits;
  limits.max_connections = 1;
  queue_ = InboundQueue::create(1);
  start(limits);
  const std::string body = Json{
      {"events", Json::array({
                     {{"type", "message"}, {"timestamp", line_now_ms()}, {"message", {{"text", "one"}}}},
                     {{"type", "message"}, {"timestamp", line_now_ms()}, {"message", {{"text", "two"}}}},
                 })}}.dump();
  // The second event waits for room on the full queue, holding the only slot.
  auto held = std::async(std::launch::async, [&] {
    return raw_http_exchange(port_, {raw_http_request("POST", "/line/callback", {"x-line-signature: " + line_sign(body)}, body)});
  });
  bool timed_out = false;
  for (int i = 0; i < 500 && queue_->size() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(raw_http_exchange(port_, {raw_http_request("POST", "/x", {}, "")}), "");
  EXPECT_EQ(queue_->receive_for(std::chrono::seconds(5), &timed_out)->text, "one");
  EXPECT_EQ(queue_->receive_for(std::chrono::seconds(5), &timed_out)->text, "two");
  EXPECT_EQ(held.get(), kLineOk);
}

// Connections opened to the receiver and left silent, as a peer holding slots would.
std::vector<std::unique_ptr<boost::asio::ip::tcp::socket>> open_idle(boost::asio::io_context& io, uint16_t port, int n) {
  std::vector<std::unique_ptr<boost::asio::ip::tcp::socket>> out;
  for (int i = 0; i < n; ++i) {
    auto s = std::make_unique<boost::asio::ip::tcp::socket>(io);
    boost::system::error_code ec;
    s->connect({boost::asio::ip::make_address_v4("127.0.0.1"), port}, ec);
    out.push_back(std::move(s));
  }
  // Let the receiver accept them all before the genuine call comes.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  return out;
}

TEST_F(LineWebhook, IdleConnectionsDoNotKeepSignedCallsOut) {
  start();
  boost::asio::io_context io;
  for (const char* text : {"first", "second"}) {
    // Each round opens the idle connections anew, as a peer re-opening them would.
    auto idle = open_idle(io, port_, 20);
    const std::string body = Json{{"events", Json::array({{{"type", "message"},
                                                           {"timestamp", line_now_ms()},
                                                           {"source", {{"userId", "U1"}}},
                                                           {"message", {{"text", text}}}}})}}
                                 .dump();
    EXPECT_EQ(raw_http_exchange(port_, {raw_http_request("POST", "/line/callback", {"x-line-signature: " + line_sign(body)}, body)}),
              kLineOk);
    auto got = drain();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].text, text);
  }
}

TEST_F(LineWebhook, SilentConnectionsAreClosedAtTheHeadDeadline) {
  WebhookReceiverOptions limits;
  limits.head_timeout = std::chrono::milliseconds(200);
  limits.read_timeout = std::chrono::seconds(30);
  start(limits);
  auto silent = std::async(std::launch::async, [&] { return raw_http_exchange(port_, {"POST /line/call"}, true); });
  ASSERT_EQ(silent.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(silent.get(), "");
}

TEST_F(LineWebhook, ARedeliveredEventRunsOnce) {
  start();
  auto event = [](const char* id, const char* text) {
    return Json{{"type", "message"},
                {"webhookEventId", id},
                {"timestamp", line_now_ms()},
                {"replyToken", "r"},
                {"deliveryContext", {{"isRedelivery", false}}},
                {"source", {{"userId", "U1"}}},
                {"message", {{"type", "text"}, {"text", text}}}};
  };
  const std::string body = Json{{"events", Json::array({event("01HEV1", "run it")})}}.dump();
  const std::string request = raw_http_request("POST", "/line/callback", {"x-line-signature: " + line_sign(body)}, body);
  EXPECT_EQ(raw_http_exchange(port_, {request}), kLineOk);
  EXPECT_EQ(raw_http_exchange(port_, {request}), kLineOk);
  // A redelivery batched with a new event: only the new one passes.
  Json again = event("01HEV1", "run it");
  again["deliveryContext"]["isRedelivery"] = true;
  const std::string mixed = Json{{"events", Json::array({again, event("01HEV2", "next")})}}.dump();
  EXPECT_EQ(raw_http_exchange(port_, {raw_http_request("POST", "/line/callback", {"x-line-signature: " + line_sign(mixed)}, mixed)}),
            kLineOk);
  auto got = drain();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].text, "run it");
  EXPECT_EQ(got[1].text, "next");
}

TEST_F(LineWebhook, SignedCallsWhoseBodyFollowsTheHeadKeepTheirSlotsThroughAFloodOfIdleConnections) {
  start();
  expect_calls_through_idle_flood(signed_calls());
}

// Heads that declare a body and never send it (or drip it), from the caller every tunnelled call comes
// from, hold no slot long: every genuine call is answered, within the posts a platform makes, while such a
// flood runs, and handled once.
TEST_F(LineWebhook, HeadsWithoutABodyDoNotKeepSignedCallsOut) {
  start();
  expect_calls_through_head_floods(signed_calls());
}

// Half-sent heads, one after another from the caller every tunnelled call comes from, push out no call
// whose head came and whose body follows a moment later: LINE posts each call once.
TEST_F(LineWebhook, HalfSentHeadsDoNotPushOutCallsWaitingForTheirBody) {
  start();
  expect_calls_through_part_head_floods(signed_calls());
}

// Kept-open heads and a churn of bare connections at once, from the caller every tunnelled call comes
// from: a genuine signed call is answered on its first post (a connection gets its time to send its head,
// and what sent less gives way first), and each is handled once.
TEST_F(LineWebhook, HeadsAndChurnTogetherDoNotShutSignedCallsOut) {
  start();
  expect_calls_through_heads_and_churn(signed_calls(), 8);
}

// Floods of whole or half-sent heads opened 200 a second and held under a second, and of heads
// dripping their body: each genuine call, posted once, is answered, whether its body follows its head
// at once or a moment later, or it connected first and stayed silent a moment.
TEST_F(LineWebhook, HeldAndDrippingHeadsDoNotShutCallsOut) {
  start();
  expect_calls_through_held_floods(signed_calls());
}

// Waiting connections are cheap: thousands of them are all kept while a genuine call is answered.
TEST_F(LineWebhook, TwoThousandWaitingConnectionsAreKeptBesideACall) {
  start();
  expect_waiting_connections_kept(signed_calls());
}

// 15,000 connections from 64 loopback addresses, more than the receiver keeps: every genuine call is
// answered.
TEST_F(LineWebhook, AFloodOfConnectionsFromManyAddressesLetsEveryCallThrough) {
  start();
  expect_calls_through_address_flood(signed_calls(), 15000);
}

// A reverse proxy in front of the receiver pools its connections to it: its next post after an idle
// moment is answered.
TEST_F(LineWebhook, AKeptConnectionsNextPostIsAnswered) {
  start();
  expect_kept_connection_posts_answered(signed_calls());
}

// Any LINE user makes the platform sign new calls by messaging the bot: a call replayed after hundreds
// of newer ones, inside the time window, is still known.
TEST_F(LineWebhook, ASignedCallReplayedAfterManyNewerCallsIsNotHandledAgain) {
  start();
  auto call = [&](int i) {
    return signed_call(Json::array({{{"type", "message"},
                                     {"webhookEventId", "01HEV" + std::to_string(i)},
                                     {"timestamp", line_now_ms()},
                                     {"source", {{"userId", "U1"}}},
                                     {"message", {{"text", "call " + std::to_string(i)}}}}}));
  };
  const std::string first = call(0);
  EXPECT_EQ(raw_http_exchange(port_, {first}), kLineOk);
  for (int i = 1; i <= 300; ++i) {
    EXPECT_EQ(raw_http_exchange(port_, {call(i)}), kLineOk);
    (void)drain();
  }
  EXPECT_EQ(raw_http_exchange(port_, {first}), kLineOk);
  EXPECT_TRUE(drain().empty());
}

// A call whose message could not be handed to the bridge (it was stopping) is taken when the platform
// delivers it again after the restart: an id counts as seen only once the bridge has the message.
TEST_F(LineWebhook, ACallNotHandedOnDuringAStopIsTakenWhenDeliveredAgain) {
  start();
  const std::string call = signed_call(Json::array({{{"type", "message"},
                                                     {"webhookEventId", "01HEVS"},
                                                     {"timestamp", line_now_ms()},
                                                     {"source", {{"userId", "U1"}}},
                                                     {"message", {{"text", "during the stop"}}}}}));
  expect_call_taken_after_the_stop(call, kLineOk);
}

TEST_F(LineWebhook, ASignedCallReplayedAfterARestartIsNotHandledAgain) {
  start();
  // One call whose event has an id, one whose event has none: the call itself is known by its signature.
  const std::string with_id = signed_call(Json::array({{{"type", "message"},
                                                        {"webhookEventId", "01HEVR"},
                                                        {"timestamp", line_now_ms()},
                                                        {"source", {{"userId", "U1"}}},
                                                        {"message", {{"text", "deploy"}}}}}));
  const std::string without_id = signed_call(Json::array({{{"type", "message"},
                                                           {"timestamp", line_now_ms()},
                                                           {"source", {{"userId", "U1"}}},
                                                           {"message", {{"text", "drop db"}}}}}));
  expect_replays_refused_after_restarts({with_id, without_id}, kLineOk);
}

TEST_F(LineWebhook, EventsOutsideTheTimeWindowAreRefused) {
  start();
  const int64_t now = line_now_ms();
  const int64_t minute = 60 * 1000;
  struct Case {
    const char* text;
    Json timestamp;
    bool taken;
  } cases[] = {
      {"nine minutes old", now - 9 * minute, true},     {"eleven minutes old", now - 11 * minute, false},
      {"a day old", now - 24 * 60 * minute, false},     {"four minutes ahead", now + 4 * minute, true},
      {"six minutes ahead", now + 6 * minute, false},   {"no timestamp", nullptr, false},
      {"a text timestamp", std::to_string(now), false},
  };
  Json events = Json::array();
  for (const auto& c : cases) {
    Json e{{"type", "message"}, {"source", {{"userId", "U1"}}}, {"message", {{"text", c.text}}}};
    if (!c.timestamp.is_null()) e["timestamp"] = c.timestamp;
    events.push_back(std::move(e));
  }
  EXPECT_EQ(raw_http_exchange(port_, {signed_call(events)}), kLineOk);
  std::vector<std::string> taken;
  for (const auto& m : drain()) taken.push_back(m.text);
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    if (c.taken) expected.push_back(c.text);
  }
  EXPECT_EQ(taken, expected);
}

TEST_F(LineWebhook, BindingClearsTheStoredErrorAndSettingsAreChecked) {
  ChannelInstanceDto d;
  d.id = "ln1";
  d.channel = "line";
  d.name = "L";
  d.enabled = true;
  d.hasCredentials = true;
  d.options = Json::object();
  d.acl = Json::object();
  d.projectScope = Json::object();
  d.presenter = "";
  d.status = "error";
  d.lastError = "old";
  std::filesystem::create_directories(remote_im_dir());
  test::write_file(remote_im_dir() / "channels.json", Json{{"instances", Json::array({Json(d)})}}.dump(2));
  start();
  const Json stored = *parse_json(test::read_file(remote_im_dir() / "channels.json"));
  EXPECT_EQ(stored["instances"][0]["status"], "configured");
  EXPECT_TRUE(stored["instances"][0]["lastError"].is_null());

  auto shutdown = std::make_shared<ShutdownSignal>();
  ChannelInstanceConfig c;
  c.id = "ln2";
  EXPECT_EQ(run_line_channel(c, queue_->sender(), shutdown).error(), "line: missing channel_secret");
  c.secrets = {{"channel_secret", "s"}};
  EXPECT_EQ(run_line_channel(c, queue_->sender(), shutdown).error(), "line: missing channel_access_token");
  c.secrets["channel_access_token"] = "t";
  c.options = Json{{"port", std::to_string(port_)}};
  EXPECT_TRUE(run_line_channel(c, queue_->sender(), shutdown).error().starts_with("line bind " + std::to_string(port_) + ": "));
}

TEST(WebhookSettings, PortAndExternalBinding) {
  auto with = [](Json options, std::map<std::string, std::string> secrets = {}) {
    ChannelInstanceConfig c;
    c.options = std::move(options);
    c.secrets = std::move(secrets);
    return c;
  };
  EXPECT_EQ(webhook_port(with(Json::object()), false), 8081);
  EXPECT_EQ(webhook_port(with(Json{{"port", "+9000"}}), false), 9000);
  EXPECT_EQ(webhook_port(with(Json{{"port", "nine"}}), false), 8081);
  EXPECT_EQ(webhook_port(with(Json{{"port", 9001}}), false), 9001);
  EXPECT_EQ(webhook_port(with(Json{{"port", 70000}}), false), 8081);
  EXPECT_EQ(webhook_port(with(Json{{"port", 70000}}), true), 70000 & 0xFFFF);
  EXPECT_EQ(webhook_port(with(Json{{"port", -1}}), true), 8081);
  EXPECT_EQ(webhook_port(with(Json{{"port", 9001}}, {{"port", "70000"}}), true), 9001);
  EXPECT_FALSE(webhook_allow_external(Json::object()));
  EXPECT_TRUE(webhook_allow_external(Json{{"allowExternal", true}}));
  EXPECT_FALSE(webhook_allow_external(Json{{"allow_external", false}, {"allowExternal", true}}));
  EXPECT_FALSE(webhook_allow_external(Json{{"allow_external", "true"}}));
}

}  // namespace
}  // namespace morvet
