// The QQ OneBot and Weibo WebSocket connectors against the fake platform, and their frame conversions.
#include <gtest/gtest.h>

#include "core/json_strict.hpp"
#include "remote_im/channels/connector_task.hpp"
#include "remote_im/channels/fake_platform.hpp"
#include "remote_im/channels/instance.hpp"
#include "remote_im/channels/qq_onebot.hpp"
#include "remote_im/channels/runner.hpp"
#include "remote_im/channels/weibo_ws.hpp"
#include "remote_im/channels/ws_channel.hpp"
#include "remote_im/state.hpp"
#include "support/reserved_port.hpp"

namespace morvet {
namespace {

using test::FakePlatform;
using test::UpstreamRequest;
using test::UpstreamWsPeer;

// Tests two WebSocket connectors at two levels: pure conversion of one parsed JSON frame into an
// optional message, and whole runs against a scripted socket server. In a run, the handler given
// to the fake platform plays the server, the connector task turns its frames into queued messages,
// and the test takes them from the queue before it stops the task. The handler runs beside the
// test thread, so what it records is written and read under a mutex. Short reconnect timings keep
// the retries within the tests' time limits.
WsChannelTimings quick_socket() { return {test::quick_reconnect(), std::chrono::milliseconds(20)}; }

TEST(WsChannelAddress, TheTokenJoinsWithQuestionMarkOrAmpersandAndIsPercentEncoded) {
  // An address that already has a query gets an ampersand, any other a question mark.
  EXPECT_EQ(with_access_token("ws://h:1/ws", "abc"), "ws://h:1/ws?access_token=abc");
  EXPECT_EQ(with_access_token("ws://h:1/ws?x=1", "abc"), "ws://h:1/ws?x=1&access_token=abc");
  // Unencoded, the ampersand would start a second parameter and the hash would cut the token off
  // as a fragment.
  EXPECT_EQ(with_access_token("ws://h/", "a b&c=d#e"), "ws://h/?access_token=a%20b%26c%3Dd%23e");
}

TEST(OnebotEvents, MessageEventsBecomeChatMessages) {
  const auto qq = test::channel_instance("qq", {});
  struct Case {
    const char* event;
    std::optional<InboundMessage> want;
  };
  auto msg = [](std::string id, std::string chat, std::string type, std::string sender, std::string text, bool at) {
    return InboundMessage{"qq", "qq1", std::move(id), std::move(chat), std::move(type), std::move(sender),
                          std::move(text), at};
  };
  // The chat is the group if it has a usable id, else the user. The mere presence of group_id
  // makes the type "group", so a null one gives a group message in chat "u1". Ids are JSON text:
  // 678 becomes 678, but the string m1 keeps its quotes. A private message always counts as a
  // mention, a group message only with an at code. Empty raw_message falls back to message if that
  // is a string; an array yields nothing.
  const Case cases[] = {
      {R"({"user_id":12345,"message_id":678,"raw_message":"hi"})", msg("678", "12345", "p2p", "12345", "hi", true)},
      {R"({"user_id":1,"group_id":999,"raw_message":"[CQ:at,qq=42] go"})",
       msg("", "999", "group", "1", "[CQ:at,qq=42] go", true)},
      {R"({"user_id":1,"group_id":"g9","raw_message":"go"})", msg("", "g9", "group", "1", "go", false)},
      {R"({"user_id":"u1","group_id":null,"message_id":"m1","raw_message":"","message":"text"})",
       msg("\"m1\"", "u1", "group", "u1", "text", false)},
      {R"({"user_id":1,"raw_message":"","message":[{"type":"text"}]})", std::nullopt},
      {R"({"user_id":true,"raw_message":"x"})", msg("", "", "p2p", "", "x", true)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.event);
    EXPECT_EQ(onebot_event_to_message(qq, *parse_json(c.event)), c.want);
  }
}

TEST(WeiboFrames, TextAndSenderComeFromTheFrameOrItsDataObject) {
  const auto weibo = test::channel_instance("weibo", {});
  auto msg = [](std::string id, std::string sender, std::string text) {
    // The sender is copied, not moved, because it fills both the chat and the sender field.
    return InboundMessage{"weibo", "weibo1", std::move(id), sender, "p2p", sender, std::move(text), true};
  };
  // A field on the frame itself wins over the same field in data, even when it is empty: the
  // second case has text in data but still gives no message. In the third, "s1" is taken and 7
  // ignored. A missing sender does not drop the message, while text that is missing or not a
  // string does.
  const std::pair<const char*, std::optional<InboundMessage>> cases[] = {
      {R"({"id":5,"data":{"text":"hello","sender_id":42}})", msg("5", "42", "hello")},
      {R"({"text":"","data":{"text":"hello","sender_id":42}})", std::nullopt},
      {R"({"id":"x","sender_id":"s1","text":"yo","data":{"sender_id":7}})", msg("\"x\"", "\"s1\"", "yo")},
      {R"({"text":"anon"})", msg("", "", "anon")},
      {R"({"text":5})", std::nullopt},
      {R"({"type":"ping"})", std::nullopt},
  };
  for (const auto& [frame, want] : cases) {
    SCOPED_TRACE(frame);
    EXPECT_EQ(weibo_frame_to_message(weibo, *parse_json(frame)), want);
  }
}

class SocketChannels : public test::HomeTest {
 protected:
  // Members are destroyed in reverse order, so the task goes before the platform it is connected
  // to.
  FakePlatform platform_;
  test::ChannelTask task_;
};

TEST_F(SocketChannels, QqHandsOnOneMessageEventAndStopsPromptlyWhileConnected) {
  std::mutex mu;
  std::vector<std::string> targets;
  platform_.on_ws([&](const UpstreamRequest& r, UpstreamWsPeer& peer) {
    {
      std::lock_guard<std::mutex> g(mu);
      targets.push_back(r.target);
    }
    // This frame and the next two must be skipped without ending the connection: an event of
    // another type, text that is not JSON, and a call result with no post_type. They come before
    // the real event, so one leaking through would be received first.
    peer.send_text(R"({"post_type":"meta_event","meta_event_type":"heartbeat"})");
    peer.send_text("not json");
    peer.send_text(R"({"status":"ok","retcode":0,"data":{"message_id":1}})");
    peer.send_text(R"({"post_type":"message","user_id":7,"group_id":99,"message_id":3,"raw_message":"[CQ:at,qq=1] hi"})");
    // Reading on keeps the connection open and idle, the state in which the stop is tested.
    while (peer.read()) {
    }
  });
  // The address comes from the url option here and from the ws_url secret in the next test. Its
  // query forces the ampersand join.
  auto qq = test::channel_instance("qq", {{"token", "tok&en"}}, Json{{"url", platform_.ws_base() + "/onebot?v=11"}});
  task_.start([&](InboundSender tx, std::shared_ptr<ShutdownSignal> stop) {
    return run_qq_channel_with(qq, tx, stop, quick_socket());
  });
  const auto got = task_.receive(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], (InboundMessage{"qq", "qq1", "3", "99", "group", "7", "[CQ:at,qq=1] hi", true}));
  EXPECT_TRUE(task_.stop_within(std::chrono::seconds(1)));
  EXPECT_TRUE(task_.outcome());
  EXPECT_EQ(task_.queue().size(), 0u);
  std::lock_guard<std::mutex> g(mu);
  // Exactly one target also shows that the connector did not reconnect.
  EXPECT_EQ(targets, std::vector<std::string>{"/onebot?v=11&access_token=tok%26en"});
}

TEST_F(SocketChannels, QqConnectionFailuresAreLoggedWithoutTheTokenAndRetried) {
  const test::ReservedPort closed;
  const std::string address = "ws://127.0.0.1:" + closed.text() + "/ws";
  test::LogCapture logs;
  auto qq = test::channel_instance("qq", {{"ws_url", address}, {"token", "secret-onebot-token"}});
  task_.start([&](InboundSender tx, std::shared_ptr<ShutdownSignal> stop) {
    return run_qq_channel_with(qq, tx, stop, quick_socket());
  });
  auto failures = [&] {
    size_t n = 0;
    // rfind from position 0 matches only at the start of the line; each match adds 1.
    for (const auto& m : logs.messages()) n += m.rfind("qq: qq ws: ", 0) == 0;
    return n;
  };
  // Waits at most 500 times 10 ms, about 5 s. Two failures are needed, since one would not show a
  // retry.
  for (int i = 0; i < 500 && failures() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_GE(failures(), 2u);
  EXPECT_TRUE(task_.stop_within(std::chrono::seconds(1)));
  EXPECT_TRUE(task_.outcome());
  // The token travels in the address query, so an error text quoting the full address would expose
  // it.
  for (const auto& m : logs.messages()) EXPECT_EQ(m.find("secret-onebot-token"), std::string::npos) << m;
}

TEST_F(SocketChannels, QqWithoutAnAddressFailsAndTheRunnerRecordsIt) {
  ChannelInstanceDto d;
  d.id = "qq1";
  d.channel = "qq";
  d.name = "qq";
  d.enabled = true;
  d.hasCredentials = true;
  d.options = d.acl = d.projectScope = Json::object();
  // The stored record starts as "configured", so the change to "error" can only come from the
  // start below. Its id has to match the instance's for the runner to find it.
  d.status = "configured";
  std::filesystem::create_directories(remote_im_dir());
  test::write_file(remote_im_dir() / "channels.json", Json{{"instances", Json::array({Json(d)})}}.dump());
  start_im_channels(test::channel_instance("qq", {{"token", "t"}}), "qq", InboundQueue::create()->sender(),
                    std::make_shared<ShutdownSignal>());
  // Read without waiting: the failure is on disk by the time the start call returns.
  const Json stored = (*parse_json(test::read_file(remote_im_dir() / "channels.json")))["instances"][0];
  EXPECT_EQ(stored["status"], "error");
  EXPECT_EQ(stored["lastError"], "qq: missing ws_url");
  for (const char* kind : {"qq", "matrix", "weibo", "slack", "discord"}) EXPECT_NE(connector_for_kind(kind), nullptr) << kind;
}

TEST_F(SocketChannels, WeiboReadsTheDefaultAddressWithItsTokenAndHandsOnDirectMessages) {
  std::mutex mu;
  std::string target;
  platform_.on_ws([&](const UpstreamRequest& r, UpstreamWsPeer& peer) {
    {
      std::lock_guard<std::mutex> g(mu);
      target = r.target;
    }
    peer.send_text(R"({"text":"","data":{"text":"skipped"}})");
    peer.send_text(R"({"id":11,"data":{"text":"hello","sender_id":42}})");
    while (peer.read()) {
    }
  });
  // With no address configured, the /chat path checked below comes from the connector's default.
  auto weibo = test::channel_instance("weibo", {{"token", "wb/token"}});
  task_.start([&](InboundSender tx, std::shared_ptr<ShutdownSignal> stop) {
    return run_weibo_channel_with(weibo, tx, stop, quick_socket());
  });
  const auto got = task_.receive(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], (InboundMessage{"weibo", "weibo1", "11", "42", "p2p", "42", "hello", true}));
  EXPECT_TRUE(task_.stop_within(std::chrono::seconds(1)));
  EXPECT_TRUE(task_.outcome());
  EXPECT_EQ(task_.queue().size(), 0u);
  std::lock_guard<std::mutex> g(mu);
  EXPECT_EQ(target, "/chat?access_token=wb%2Ftoken");

  // Called directly, without a task: a missing token returns an error at once instead of entering
  // the reconnect loop.
  EXPECT_EQ(run_weibo_channel(test::channel_instance("weibo", {}), InboundQueue::create()->sender(),
                              std::make_shared<ShutdownSignal>())
                .error(),
            "weibo: missing access_token");
}

}  // namespace
}  // namespace morvet
