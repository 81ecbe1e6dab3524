// The DingTalk stream: system pings, robot messages, card callbacks, session webhooks, and one
// connection through the fake platform.
#include <gtest/gtest.h>

#include <thread>

#include "core/json_strict.hpp"
#include "remote_im/channels/dingtalk_stream.hpp"
#include "remote_im/channels/dingtalk_webhooks.hpp"
#include "remote_im/channels/fake_platform.hpp"

namespace morvet {
namespace {

using test::CannedReply;
using test::FakePlatform;

class DingtalkStream : public test::HomeTest {
 protected:
  DingtalkStream() {
    instance_.id = "dt1";
    instance_.channel = "dingtalk";
  }
  // The replies to one frame, and what reached the bridge.
  std::vector<std::string> feed(const std::string& frame) {
    std::vector<std::string> replies;
    process_dingtalk_frame(instance_, frame, queue_->sender(), [&](const std::string& r) { replies.push_back(r); });
    return replies;
  }
  std::vector<InboundMessage> drain() {
    std::vector<InboundMessage> out;
    bool timed_out = false;
    while (queue_->size() > 0) out.push_back(*queue_->receive_for(std::chrono::seconds(1), &timed_out));
    return out;
  }
  static std::string callback(const Json& data) {
    return Json{{"type", "CALLBACK"}, {"headers", {{"topic", "/v1.0/im/bot/messages/get"}}}, {"data", data.dump()}}.dump();
  }

  ChannelInstanceConfig instance_;
  std::shared_ptr<InboundQueue> queue_ = InboundQueue::create();
};

TEST_F(DingtalkStream, SystemPingsAreEchoedWithTheirHeaders) {
  const Json headers = {{"topic", "disconnect"}, {"messageId", "m-1"}, {"contentType", "application/json"}};
  for (const Json& frame : {Json{{"type", "SYSTEM"}, {"headers", headers}, {"data", "{}"}},
                            Json{{"type", "CALLBACK"}, {"headers", {{"topic", "ping"}, {"messageId", "m-2"}}}}}) {
    auto replies = feed(frame.dump());
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(*parse_json(replies[0]), (Json{{"code", 200}, {"headers", frame["headers"]}}));
  }
  EXPECT_EQ(*parse_json(feed(R"({"type":"SYSTEM"})").at(0)), (Json{{"code", 200}, {"headers", Json::object()}}));
  EXPECT_TRUE(drain().empty());
}

TEST_F(DingtalkStream, RobotMessagesAndCardCallbacksReachTheBridge) {
  EXPECT_EQ(feed(callback({{"msgtype", "text"}, {"text", {{"content", "  hi  "}}}, {"conversationId", "cid1"},
                           {"conversationType", "2"}, {"senderStaffId", "s1"}, {"msgId", "m1"},
                           {"sessionWebhook", "https://hook/1"}})),
            std::vector<std::string>{R"({"code":200})"});
  feed(callback({{"msgtype", "picture"}, {"content", {{"downloadCode", "dc1"}}}, {"conversationId", "cid1"},
                 {"conversationType", 2}, {"msgId", 5}, {"msgid", "x"}, {"sessionWebhook", "https://hook/2"}}));
  feed(callback({{"msgtype", "audio"}, {"conversationId", "cid2"}, {"sessionWebhook", "https://hook/3"}}));
  feed(callback({{"actionIds", Json::array({"project:1"})}, {"senderId", "s2"}}));
  feed(callback({{"actionIds", Json::array()}, {"actionId", "p:2"}, {"conversationId", "cid3"}}));
  auto got = drain();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0], (InboundMessage{"dingtalk", "dt1", "m1", "cid1", "group", "s1", "hi", true}));
  EXPECT_EQ(got[1], (InboundMessage{"dingtalk", "dt1", "", "cid1", "p2p", "", "请查看附件 [picture:dc1]", true}));
  EXPECT_EQ(got[2], (InboundMessage{"dingtalk", "dt1", "", "card", "p2p", "s2", "__card_action__:project:1", true}));
  EXPECT_EQ(got[3].chat_id, "cid3");
  EXPECT_EQ(got[3].text, "__card_action__:p:2");
  // The later webhook of a conversation replaces the earlier; a message without text records none.
  EXPECT_EQ(lookup_dingtalk_session_webhook("dt1", "cid1"), "https://hook/2");
  EXPECT_EQ(lookup_dingtalk_session_webhook("dt1", "cid2"), std::nullopt);
}

TEST_F(DingtalkStream, TicketsAreAppendedToTheEndpoint) {
  EXPECT_EQ(dingtalk_stream_url("wss://g/connect", "t1"), "wss://g/connect?ticket=t1");
  EXPECT_EQ(dingtalk_stream_url("wss://g/connect?a=1", "t1"), "wss://g/connect?a=1&ticket=t1");
  EXPECT_EQ(dingtalk_stream_url("wss://g/connect", ""), "wss://g/connect");
}

TEST_F(DingtalkStream, AConnectionAnswersPingsAndRetriesARefusedOpen) {
  FakePlatform platform;
  const Json open = {{"endpoint", platform.ws_base() + "/connect"}, {"ticket", "tk"}};
  platform.reply("POST", "/v1.0/gateway/connections/open",
                 {CannedReply{401, R"({"message":"bad creds"})"}, CannedReply{200, open.dump()}});
  std::mutex mu;
  std::vector<std::string> seen;
  std::string target;
  platform.on_ws([&](const test::UpstreamRequest& r, test::UpstreamWsPeer& peer) {
    {
      std::lock_guard<std::mutex> g(mu);
      target = r.target;
    }
    peer.send_text(R"({"type":"SYSTEM","headers":{"topic":"ping","messageId":"p1"}})");
    peer.send_text(callback({{"text", {{"content", "yo"}}}, {"conversationId", "c9"}}));
    while (auto f = peer.read()) {
      std::lock_guard<std::mutex> g(mu);
      seen.push_back(f->data);
    }
  });
  ChannelInstanceConfig c = instance_;
  c.secrets = {{"app_key", "key1"}, {"app_secret", "dingtalk-secret"}};
  auto shutdown = std::make_shared<ShutdownSignal>();
  test::LogCapture logs;
  Status outcome;
  std::thread task([&, tx = queue_->sender()] { outcome = run_dingtalk_channel(c, tx, shutdown); });
  bool timed_out = false;
  auto m = queue_->receive_for(std::chrono::seconds(15), &timed_out);
  for (int i = 0; i < 500; ++i) {
    {
      std::lock_guard<std::mutex> g(mu);
      if (seen.size() >= 2) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  shutdown->trigger();
  task.join();
  EXPECT_TRUE(outcome);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->chat_id, "c9");
  EXPECT_TRUE(logs.contains(R"(dingtalk stream: dingtalk open HTTP 401: "bad creds")"));
  std::lock_guard<std::mutex> g(mu);
  EXPECT_EQ(target, "/connect?ticket=tk");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(*parse_json(seen[0]), (Json{{"code", 200}, {"headers", {{"topic", "ping"}, {"messageId", "p1"}}}}));
  EXPECT_EQ(seen[1], R"({"code":200})");
  EXPECT_EQ(*parse_json(platform.requests("/connections/open").at(0).body),
            (Json{{"clientId", "key1"}, {"clientSecret", "dingtalk-secret"},
                  {"subscriptions", Json::array({{{"type", "CALLBACK"}, {"topic", "*"}}})},
                  {"ua", "morvet-gui-remote-im/1.0"}, {"localIp", "127.0.0.1"}}));
}

TEST_F(DingtalkStream, MissingCredentialsEndTheConnectorAtOnce) {
  auto shutdown = std::make_shared<ShutdownSignal>();
  ChannelInstanceConfig c = instance_;
  EXPECT_EQ(run_dingtalk_channel(c, queue_->sender(), shutdown).error(), "missing client_id");
  c.secrets = {{"client_id", "x"}};
  EXPECT_EQ(run_dingtalk_channel(c, queue_->sender(), shutdown).error(), "missing client_secret");
}

}  // namespace
}  // namespace morvet
