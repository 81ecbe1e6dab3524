// The Feishu long connection: ping period, acknowledgements, multi-part events, messages and card
// presses, and one connection through the fake platform.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/json_strict.hpp"
#include "remote_im/channels/fake_platform.hpp"
#include "remote_im/channels/feishu_ws.hpp"
#include "remote_im/pb_frame.hpp"

namespace morvet {
namespace {

using test::CannedReply;
using test::FakePlatform;

PbFrame feishu_event_frame(const std::string& payload, std::vector<PbHeader> extra = {}) {
  PbFrame f;
  f.first_id = 11;
  f.second_id = 22;
  f.service = 99;
  f.frame_kind = 1;
  f.headers = {{"type", "event"}};
  for (auto& h : extra) f.headers.push_back(h);
  f.payload = payload;
  return f;
}

std::string feishu_message_event(const Json& message, const Json& sender = Json{{"sender_id", {{"open_id", "ou_user"}}}}) {
  return Json{{"header", {{"event_type", "im.message.receive_v1"}}}, {"event", {{"sender", sender}, {"message", message}}}}.dump();
}

struct FeishuHarness {
  ChannelInstanceConfig instance;
  std::shared_ptr<InboundQueue> queue = InboundQueue::create();
  std::vector<PbFrame> acks;
  std::unique_ptr<FeishuFrameHandler> handler;

  FeishuHarness() {
    instance.id = "fs1";
    instance.channel = "lark";
    handler = std::make_unique<FeishuFrameHandler>(instance, queue->sender(), 7);
  }
  void feed(const PbFrame& f) {
    ASSERT_TRUE(handler->handle(encode_frame(f), [&](const std::string& bytes) { acks.push_back(*decode_frame(bytes)); }));
  }
  std::vector<InboundMessage> drain() {
    std::vector<InboundMessage> out;
    bool timed_out = false;
    while (queue->size() > 0) out.push_back(*queue->receive_for(std::chrono::seconds(1), &timed_out));
    return out;
  }
};

TEST(FeishuPing, PeriodFollowsPingIntervalWithinItsBounds) {
  struct Case {
    Json data;
    int64_t ms;
  } cases[] = {
      {Json{{"ClientConfig", {{"PingInterval", 30}}}}, 30000},
      {Json{{"ClientConfig", {{"PingInterval", 5}}}}, 10000},
      {Json{{"ClientConfig", {{"PingInterval", 0}}}}, 10000},
      {Json{{"ClientConfig", {{"PingInterval", 30.5}}}}, 120000},
      {Json{{"ClientConfig", {{"PingInterval", -3}}}}, 120000},
      {Json{{"ClientConfig", {{"PingInterval", "30"}}}}, 120000},
      {Json{{"client_config", {{"ping_interval", 20}}}}, 20000},
      // The first name present decides even when its value is unusable.
      {Json{{"ClientConfig", {{"PingInterval", "x"}}}, {"client_config", {{"ping_interval", 20}}}}, 120000},
      {Json::object(), 120000},
  };
  for (const auto& c : cases) EXPECT_EQ(feishu_ping_period(c.data).count(), c.ms) << c.data.dump();
  EXPECT_EQ(decode_frame(feishu_ping_frame(7))->service, 7);
}

TEST(FeishuFrames, PartsArrivingOutOfOrderAreAcknowledgedEachAndDeliveredOnce) {
  FeishuHarness h;
  const std::string whole = feishu_message_event({{"message_id", "om_1"}, {"chat_id", "oc_1"}, {"chat_type", "p2p"},
                                                   {"content", R"({"text":"hello there"})"}});
  const size_t third = whole.size() / 3;
  const std::string parts[] = {whole.substr(0, third), whole.substr(third, third), whole.substr(2 * third)};
  auto part = [&](int seq, const std::string& bytes) {
    return feishu_event_frame(bytes, {{"message_id", "m1"}, {"sum", "3"}, {"seq", std::to_string(seq)}});
  };
  h.feed(part(2, parts[2]));
  h.feed(part(5, "junk"));  // beyond the announced parts: acknowledged, ignored
  h.feed(part(0, parts[0]));
  EXPECT_TRUE(h.drain().empty());
  h.feed(part(1, parts[1]));
  auto got = h.drain();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], (InboundMessage{"lark", "fs1", "om_1", "oc_1", "p2p", "ou_user", "hello there", true}));
  ASSERT_EQ(h.acks.size(), 4u);
  for (const PbFrame& ack : h.acks) {
    EXPECT_EQ(ack.payload, R"({"code":200})");
    EXPECT_EQ(ack.service, 7);  // the connection's, not the frame's
    EXPECT_EQ(ack.frame_kind, 1);
    EXPECT_EQ(ack.first_id, 11u);
    EXPECT_EQ(ack.second_id, 22u);
    EXPECT_EQ(ack.headers.back(), (PbHeader{"biz_rt", "1"}));
  }
  EXPECT_EQ(h.acks[0].headers.size(), 5u);
}

TEST(FeishuFrames, AnnouncedPartCountsDoNotReserveMemory) {
  FeishuHarness h;
  // A claim of four billion parts is acknowledged and kept nowhere.
  h.feed(feishu_event_frame("x", {{"message_id", "big"}, {"sum", "4294967295"}, {"seq", "0"}}));
  EXPECT_EQ(h.acks.size(), 1u);
  // Unfinished events beyond the cap push out the oldest, so its late part no longer completes it.
  h.feed(feishu_event_frame(feishu_message_event({{"content", R"({"text":"old"})"}}),
                            {{"message_id", "first"}, {"sum", "2"}, {"seq", "0"}}));
  for (size_t i = 0; i < FeishuFrameHandler::kMaxPendingEvents; ++i) {
    h.feed(feishu_event_frame("x", {{"message_id", "filler" + std::to_string(i)}, {"sum", "2"}, {"seq", "0"}}));
  }
  h.feed(feishu_event_frame("", {{"message_id", "first"}, {"sum", "2"}, {"seq", "1"}}));
  EXPECT_TRUE(h.drain().empty());
  // Without a message id every part stands alone and none ever completes.
  h.feed(feishu_event_frame("{", {{"sum", "2"}, {"seq", "0"}}));
  h.feed(feishu_event_frame("}", {{"sum", "2"}, {"seq", "1"}}));
  EXPECT_TRUE(h.drain().empty());
}

TEST(FeishuFrames, MessagesBecomeTextsWithAttachmentsAndMentions) {
  struct Case {
    Json message;
    std::optional<std::string> text;
    std::string chat_type;
    bool mentioned;
  } cases[] = {
      {{{"chat_type", "p2p"}, {"message_type", "image"}, {"content", R"({"image_key":"img_1"})"}}, "请查看附件 [image:img_1]", "p2p", true},
      {{{"chat_type", "p2p"}, {"message_type", "file"}, {"content", R"({"text":"see","file_key":"f1"})"}}, "see\n[file:f1]", "p2p", true},
      {{{"chat_type", "p2p"}, {"message_type", "post"}, {"content", R"({"title":"T","content":[]})"}}, "T", "p2p", true},
      {{{"chat_type", "group"}, {"content", R"({"text":"@_user_1 hello"})"}, {"mentions", Json::array({{{"key", "@_user_1"}}})}},
       "hello", "group", true},
      {{{"chat_type", "public"}, {"content", R"({"text":"hi all"})"}}, "hi all", "group", false},
      {{{"chat_type", "group"}, {"content", R"({"text":"hey"})"}, {"mentions", Json::array({{{"name", "my 机器人"}}})}}, "hey", "group", true},
      {{{"chat_type", "p2p"}, {"content", R"({"text":"@_user_1  "})"}}, std::nullopt, "", false},
      {{{"chat_type", "p2p"}, {"content", "not json"}}, std::nullopt, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message.dump());
    FeishuHarness h;
    h.feed(feishu_event_frame(feishu_message_event(c.message)));
    auto got = h.drain();
    ASSERT_EQ(got.size(), c.text ? 1u : 0u);
    if (!c.text) continue;
    EXPECT_EQ(got[0].text, *c.text);
    EXPECT_EQ(got[0].chat_type, c.chat_type);
    EXPECT_EQ(got[0].mentioned, c.mentioned);
  }
}

TEST(FeishuFrames, CardPressesCarryTheirValueAndGetTheToast) {
  test::TempHome home;  // the delivery ids are kept in the app home
  FeishuHarness h;
  const Json press = {{"header", {{"event_type", "card.action.trigger"}, {"event_id", "ev1"}}},
                      {"event", {{"operator", {{"open_id", "ou_op"}}}, {"action", {{"value", {{"kind", "project"}, {"id", "p1"}}}}}}}};
  h.feed(feishu_event_frame(press.dump()));
  // A value that is null is no press; with no message member the event is dropped.
  h.feed(feishu_event_frame(Json{{"event", {{"action", {{"value", nullptr}}}}}}.dump()));
  auto got = h.drain();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], (InboundMessage{"lark", "fs1", "ev1", "ou_op", "p2p", "ou_op",
                                    R"(__card_action__:{"id":"p1","kind":"project"})", true}));
  ASSERT_EQ(h.acks.size(), 2u);
  EXPECT_EQ(h.acks[0].payload, R"({"toast":{"content":"已收到","type":"info"}})");
  EXPECT_EQ(h.acks[1].payload, R"({"toast":{"content":"已收到","type":"info"}})");
  // Control frames and frames of another type get no answer.
  PbFrame pong = feishu_event_frame("{}");
  pong.headers = {{"type", "pong"}};
  h.feed(pong);
  PbFrame control = feishu_event_frame("{}");
  control.frame_kind = 0;
  h.feed(control);
  EXPECT_EQ(h.acks.size(), 2u);
  EXPECT_FALSE(h.handler->handle("\x0b", [](const std::string&) {}));
}

class FeishuConnection : public test::HomeTest {
 protected:
  void start() {
    ChannelInstanceConfig c;
    c.id = "fs1";
    c.channel = "feishu";
    c.secrets = {{"app_id", "cli_1"}, {"app_secret", "feishu-secret"}};
    task_ = std::thread([this, c, tx = queue_->sender()] { outcome_ = run_feishu_channel(c, tx, shutdown_); });
  }
  void stop() {
    shutdown_->trigger();
    if (task_.joinable()) task_.join();
  }
  void TearDown() override { stop(); }

  FakePlatform platform_;
  std::shared_ptr<InboundQueue> queue_ = InboundQueue::create();
  std::shared_ptr<ShutdownSignal> shutdown_ = std::make_shared<ShutdownSignal>();
  std::thread task_;
  Status outcome_;
};

TEST_F(FeishuConnection, PingsAtOnceAcknowledgesEventsAndDeliversMessages) {
  const Json endpoint = {{"code", 0},
                         {"data", {{"URL", platform_.ws_base() + "/ws?device_id=d&service_id=7"}, {"ClientConfig", {{"PingInterval", 30}}}}}};
  platform_.reply("POST", "/callback/ws/endpoint", {CannedReply{200, endpoint.dump()}});
  std::mutex mu;
  std::vector<PbFrame> seen;
  platform_.on_ws([&](const test::UpstreamRequest&, test::UpstreamWsPeer& peer) {
    auto first = peer.read();
    if (!first) return;
    {
      std::lock_guard<std::mutex> g(mu);
      seen.push_back(*decode_frame(first->data));
    }
    peer.send_binary(encode_frame(feishu_event_frame(
        feishu_message_event({{"message_id", "om_9"}, {"chat_id", "oc_9"}, {"chat_type", "p2p"}, {"content", R"({"text":"hi"})"}}))));
    while (auto f = peer.read()) {
      std::lock_guard<std::mutex> g(mu);
      seen.push_back(*decode_frame(f->data));
    }
  });
  start();
  bool timed_out = false;
  auto m = queue_->receive_for(std::chrono::seconds(10), &timed_out);
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, (InboundMessage{"feishu", "fs1", "om_9", "oc_9", "p2p", "ou_user", "hi", true}));
  for (int i = 0; i < 500; ++i) {
    {
      std::lock_guard<std::mutex> g(mu);
      if (seen.size() >= 2) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  stop();
  EXPECT_TRUE(outcome_);
  std::lock_guard<std::mutex> g(mu);
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen[0], *decode_frame(feishu_ping_frame(7)));
  EXPECT_EQ(seen[1].payload, R"({"code":200})");
  EXPECT_EQ(seen[1].service, 7);
  const auto request = platform_.requests("/callback/ws/endpoint").at(0);
  EXPECT_EQ(*parse_json(request.body), (Json{{"AppID", "cli_1"}, {"AppSecret", "feishu-secret"}}));
  EXPECT_EQ(request.header("locale"), "zh");
}

TEST_F(FeishuConnection, AnUndecodableFrameIsSkippedAndTheConnectionKept) {
  const Json endpoint = {{"code", 0}, {"data", {{"URL", platform_.ws_base() + "/ws?service_id=7"}}}};
  platform_.reply("POST", "/callback/ws/endpoint", {CannedReply{200, endpoint.dump()}});
  std::atomic<int> connections{0};
  platform_.on_ws([&](const test::UpstreamRequest&, test::UpstreamWsPeer& peer) {
    ++connections;
    if (!peer.read()) return;
    peer.send_binary(std::string("\xff\xff\xff\xff", 4));
    peer.send_binary(encode_frame(feishu_event_frame(
        feishu_message_event({{"message_id", "om_2"}, {"chat_id", "oc_2"}, {"chat_type", "p2p"}, {"content", R"({"text":"after"})"}}))));
    while (peer.read()) {
    }
  });
  test::LogCapture logs;
  start();
  bool timed_out = false;
  auto m = queue_->receive_for(std::chrono::seconds(10), &timed_out);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->text, "after");
  stop();
  EXPECT_TRUE(outcome_);
  EXPECT_EQ(connections.load(), 1);
  EXPECT_EQ(platform_.requests("/callback/ws/endpoint").size(), 1u);
  EXPECT_TRUE(logs.contains("feishu ws: undecodable frame skipped"));
  EXPECT_FALSE(logs.contains("feishu ws error"));
}

TEST_F(FeishuConnection, EndpointRefusalsAreLoggedAndRetried) {
  struct Case {
    std::string body;
    std::string error;
  } cases[] = {
      {R"({"code":1,"msg":"bad"})", "feishu ws error: feishu endpoint code=1: bad"},
      {R"({"msg":"bad"})", "feishu ws error: feishu endpoint code=-1: bad"},
      {R"({"code":0})", "feishu ws error: missing WS URL"},
      {R"({"code":0,"data":{"URL":5,"url":"ws://127.0.0.1:1/"}})", "feishu ws error: missing WS URL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    shutdown_ = std::make_shared<ShutdownSignal>();
    platform_.reply("POST", "/callback/ws/endpoint", {CannedReply{200, c.body}});
    test::LogCapture logs;
    start();
    for (int i = 0; i < 500 && !logs.contains("feishu ws error:"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(logs.contains(c.error));
    stop();  // ends the back-off wait at once
    EXPECT_TRUE(outcome_);
  }
}

}  // namespace
}  // namespace morvet
