// Platforms deliver at least once: a repeated Slack envelope, Telegram update, WeCom AI-bot frame,
// Feishu event, DingTalk push, Matrix event or QQ Bot message replayed after a reconnect, through the
// real connectors, reaches the bridge once and is still acknowledged.
#include <gtest/gtest.h>

#include <atomic>

#include "core/json_strict.hpp"
#include "remote_im/channels/connector_task.hpp"
#include "remote_im/channels/dingtalk_stream.hpp"
#include "remote_im/channels/fake_platform.hpp"
#include "remote_im/channels/feishu_ws.hpp"
#include "remote_im/channels/matrix_sync.hpp"
#include "remote_im/channels/qqbot_gateway.hpp"
#include "remote_im/channels/slack_socket.hpp"
#include "remote_im/channels/telegram_poll.hpp"
#include "remote_im/channels/wecom_bot.hpp"
#include "remote_im/pb_frame.hpp"

namespace morvet {
namespace {

using test::CannedReply;
using test::UpstreamRequest;
using test::UpstreamWsPeer;

class Redelivery : public test::HomeTest {
 protected:
  std::vector<std::string> texts(size_t n) {
    std::vector<std::string> out;
    for (const auto& m : task_.receive(n)) out.push_back(m.text);
    return out;
  }

  test::FakePlatform platform_;
  test::ChannelTask task_;
};

TEST_F(Redelivery, SlackEnvelopesRunOnceAndAreAllAcknowledged) {
  platform_.reply("POST", "/api/apps.connections.open",
                  {CannedReply{200, Json{{"ok", true}, {"url", platform_.ws_base() + "/link"}}.dump()}});
  std::mutex mu;
  std::vector<std::string> acks;
  platform_.on_ws([&](const UpstreamRequest&, UpstreamWsPeer& peer) {
    auto envelope = [](const char* id, const char* event_id, const char* text, int attempt) {
      Json event{{"type", "message"}, {"text", text}, {"user", "U1"}, {"channel", "D1"}, {"channel_type", "im"}};
      return Json{{"type", "events_api"},
                  {"envelope_id", id},
                  {"retry_attempt", attempt},
                  {"payload", {{"event_id", event_id}, {"event", event}}}}
          .dump();
    };
    peer.send_text(R"({"type":"hello"})");
    peer.send_text(envelope("env-1", "Ev1", "delete the branch", 0));
    peer.send_text(envelope("env-1", "Ev1", "delete the branch", 0));
    // A retry comes in an envelope of its own, for the same event.
    peer.send_text(envelope("env-2", "Ev1", "delete the branch", 1));
    peer.send_text(envelope("env-3", "Ev2", "thanks", 0));
    while (auto f = peer.read()) {
      std::lock_guard g(mu);
      acks.push_back(f->data);
    }
  });
  const auto slack = test::channel_instance("slack", {{"bot_token", "xoxb-bot"}, {"app_token", "xapp-level"}});
  task_.start([&](InboundSender tx, std::shared_ptr<ShutdownSignal> stop) {
    return run_slack_channel_with(slack, tx, stop, {{test::quick_reconnect(), std::chrono::milliseconds(20)}});
  });
  EXPECT_EQ(texts(2), (std::vector<std::string>{"delete the branch", "thanks"}));
  ASSERT_TRUE(task_.stop_within(std::chrono::seconds(5)));
  EXPECT_EQ(task_.queue().size(), 0u);
  std::lock_guard g(mu);
  EXPECT_EQ(acks, (std::vector<std::string>{R"({"envelope_id":"env-1"})", R"({"envelope_id":"env-1"})",
                                            R"({"envelope_id":"env-2"})", R"({"envelope_id":"env-3"})"}));
}

TEST_F(Redelivery, TelegramUpdatesServedAgainRunOnce) {
  auto update = [](int id, const char* text) {
    return Json{{"update_id", id},
                {"message", {{"message_id", id}, {"chat", {{"id", 7}, {"type", "private"}}}, {"from", {{"id", 7}}}, {"text", text}}}};
  };
  const std::string again = Json{{"ok", true}, {"result", Json::array({update(100, "rm -rf build")})}}.dump();
  const std::string more = Json{{"ok", true}, {"result", Json::array({update(100, "rm -rf build"), update(101, "done?")})}}.dump();
  platform_.reply("POST", "/deleteWebhook", {CannedReply{200, R"({"ok":true})"}});
  platform_.reply("POST", "/setMyCommands", {CannedReply{200, R"({"ok":true})"}});
  platform_.reply("GET", "/getUpdates", {CannedReply{200, again}, CannedReply{200, again}, CannedReply{200, again},
                                         CannedReply{200, more}, CannedReply{200, "", true}});
  const auto telegram = test::channel_instance("telegram", {{"bot_token", "123:tok"}});
  task_.start([&](InboundSender tx, std::shared_ptr<ShutdownSignal> stop) { return run_telegram_channel_with(telegram, tx, stop, {}); });
  EXPECT_EQ(texts(2), (std::vector<std::string>{"rm -rf build", "done?"}));
  ASSERT_TRUE(platform_.wait_for_requests("/getUpdates", 5));
  EXPECT_EQ(task_.queue().size(), 0u);
}

TEST_F(Redelivery, WecomBotFramesWithOneMsgidRunOnce) {
  platform_.on_ws([&](const UpstreamRequest&, UpstreamWsPeer& peer) {
    (void)peer.read();
    for (const char* f : {R"({"msgid":"m1","from":{"userid":"u1"},"text":{"content":"deploy"}})",
                          R"({"msgid":"m1","from":{"userid":"u1"},"text":{"content":"deploy"}})",
                          R"({"msgid":"m2","from":{"userid":"u1"},"text":{"content":"status"}})"}) {
      peer.send_text(f);
    }
    while (peer.read()) {
    }
  });
  const auto wecom = test::channel_instance("wecom", {{"bot_id", "b1"}, {"bot_secret", "s1"}});
  task_.start([&](InboundSender tx, std::shared_ptr<ShutdownSignal> stop) { return run_wecom_channel(wecom, tx, stop); });
  EXPECT_EQ(texts(2), (std::vector<std::string>{"deploy", "status"}));
}

TEST_F(Redelivery, MatrixEventsSyncedAgainRunOnce) {
  auto event = [](const char* id, const char* body) {
    return Json{{"type", "m.room.message"}, {"event_id", id}, {"sender", "@u:hs"}, {"content", {{"msgtype", "m.text"}, {"body", body}}}};
  };
  auto sync = [&](const char* next, Json events) {
    return Json{{"next_batch", next}, {"rooms", {{"join", {{"!r:hs", {{"timeline", {{"events", std::move(events)}}}}}}}}}}.dump();
  };
  platform_.reply("GET", "/account/whoami", {CannedReply{200, R"({"user_id":"@bot:hs"})"}});
  // A homeserver that lost the token's position serves the same event again.
  platform_.reply("GET", "/sync?", {CannedReply{200, sync("s1", Json::array({event("$1", "reboot")}))},
                                    CannedReply{200, sync("s2", Json::array({event("$1", "reboot"), event("$2", "ok")}))},
                                    CannedReply{200, "", true}});
  auto matrix = test::channel_instance("matrix", {{"access_token", "syt"}});
  matrix.options = Json{{"homeserver", platform_.base()}};
  task_.start([&](InboundSender tx, std::shared_ptr<ShutdownSignal> stop) { return run_matrix_channel_with(matrix, tx, stop, {}); });
  EXPECT_EQ(texts(2), (std::vector<std::string>{"reboot", "ok"}));
  ASSERT_TRUE(platform_.wait_for_requests("/sync?", 3));
  EXPECT_EQ(task_.queue().size(), 0u);
}

TEST_F(Redelivery, QqbotMessagesReplayedOnTheNextConnectionRunOnce) {
  platform_.reply("POST", "/app/getAppAccessToken", {CannedReply{200, R"({"access_token":"tok"})"}});
  platform_.reply("GET", "/gateway", {CannedReply{200, Json{{"url", platform_.ws_base() + "/websocket"}}.dump()}});
  std::atomic<int> connections{0};
  platform_.on_ws([&](const UpstreamRequest&, UpstreamWsPeer& peer) {
    const int conn = connections++;
    (void)peer.read();  // the first heartbeat
    peer.send_text(R"({"op":10,"d":{"heartbeat_interval":30000}})");
    (void)peer.read();  // Identify
    peer.send_text(R"({"op":0,"s":1,"t":"C2C_MESSAGE_CREATE","d":{"id":"m1","content":"ship it","author":{"id":"A1"}}})");
    // The gateway asks for a new connection, then replays what the last one carried.
    if (conn == 0) peer.send_text(R"({"op":7})");
    if (conn == 1) peer.send_text(R"({"op":0,"s":2,"t":"C2C_MESSAGE_CREATE","d":{"id":"m2","content":"now","author":{"id":"A1"}}})");
    while (peer.read()) {
    }
  });
  QqbotGatewayTimings timings;
  timings.wait = [](std::chrono::milliseconds) { return false; };
  const auto qqbot = test::channel_instance("qqbot", {{"app_id", "app-1"}, {"app_secret", "secret"}});
  task_.start([&](InboundSender tx, std::shared_ptr<ShutdownSignal> stop) { return run_qqbot_channel_with(qqbot, tx, stop, timings); });
  EXPECT_EQ(texts(2), (std::vector<std::string>{"ship it", "now"}));
  EXPECT_EQ(connections.load(), 2);
}

TEST(FrameRedelivery, FeishuEventsAndDingtalkPushesRunOnceAndAreAcknowledgedEachTime) {
  test::TempHome home;  // the delivery ids are kept in the app home
  auto queue = InboundQueue::create();
  const InboundSender inbound = queue->sender();
  ChannelInstanceConfig feishu;
  feishu.id = "fs1";
  feishu.channel = "feishu";
  FeishuFrameHandler handler(feishu, inbound, 7);
  auto feishu_frame = [](const char* event_id, const char* message_id, const char* text) {
    PbFrame f;
    f.frame_kind = 1;
    f.headers = {{"type", "event"}, {"message_id", "frame-1"}};
    f.payload = Json{{"header", {{"event_id", event_id}, {"event_type", "im.message.receive_v1"}}},
                     {"event",
                      {{"sender", {{"sender_id", {{"open_id", "ou_1"}}}}},
                       {"message", {{"message_id", message_id}, {"chat_id", "oc_1"}, {"chat_type", "p2p"},
                                    {"content", Json{{"text", text}}.dump()}}}}}}
                    .dump();
    return encode_frame(f);
  };
  int feishu_acks = 0;
  for (const auto& f : {feishu_frame("ev-1", "om_1", "merge it"), feishu_frame("ev-1", "om_1", "merge it"),
                        feishu_frame("ev-2", "om_2", "and tag it")}) {
    ASSERT_TRUE(handler.handle(f, [&](const std::string&) { ++feishu_acks; }));
  }
  ChannelInstanceConfig dingtalk;
  dingtalk.id = "dt1";
  dingtalk.channel = "dingtalk";
  auto push = [](const char* stream_id, const char* msg_id, const char* text) {
    const Json data{{"msgtype", "text"}, {"text", {{"content", text}}}, {"conversationId", "cid1"}, {"msgId", msg_id}};
    return Json{{"type", "CALLBACK"}, {"headers", {{"topic", "/v1.0/im/bot/messages/get"}, {"messageId", stream_id}}},
                {"data", data.dump()}}
        .dump();
  };
  int dingtalk_acks = 0;
  for (const auto& f : {push("s-1", "msg-1", "restart"), push("s-1", "msg-1", "restart"), push("s-2", "msg-2", "logs")}) {
    process_dingtalk_frame(dingtalk, f, inbound, [&](const std::string&) { ++dingtalk_acks; });
  }
  EXPECT_EQ(feishu_acks, 3);
  EXPECT_EQ(dingtalk_acks, 3);
  std::vector<std::string> got;
  bool timed_out = false;
  while (queue->size() > 0) got.push_back(queue->receive_for(std::chrono::seconds(1), &timed_out)->text);
  EXPECT_EQ(got, (std::vector<std::string>{"merge it", "and tag it", "restart", "logs"}));
}

}  // namespace
}  // namespace morvet
