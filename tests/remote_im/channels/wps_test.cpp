// The WPS channel: frame conversion, its two WebSocket addresses and the REST health fallback.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "core/json_strict.hpp"
#include "remote_im/channels/fake_platform.hpp"
#include "remote_im/channels/runner.hpp"
#include "remote_im/channels/wps_ws.hpp"
#include "support/reserved_port.hpp"

namespace morvet {
namespace {

using test::CannedReply;
using test::FakePlatform;

constexpr const char* kWpsSecret = "wps-app-secret-1";

ChannelInstanceConfig wps_instance(const std::string& kind, const std::string& base_url) {
  ChannelInstanceConfig c;
  c.id = "wp";
  c.channel = kind;
  c.secrets = {{"app_id", "app 1"}, {"app_secret", kWpsSecret}, {"base_url", base_url}};
  return c;
}

std::string wps_closed_base(const char* scheme) {
  static const test::ReservedPort closed;
  return std::string(scheme) + "://127.0.0.1:" + closed.text();
}

TEST(WpsFrame, TakesTextSenderAndChatFromTheirFirstPlace) {
  ChannelInstanceConfig inst;
  inst.id = "wp";
  inst.channel = "wps-agentspace";
  struct Case {
    const char* name;
    Json frame;
    const char* text;  // nullptr: no message
    const char* sender;
    const char* chat;
    const char* id;
  };
  const std::vector<Case> cases = {
      {"all members",
       {{"content", {{"text", "hi"}}}, {"from", {{"user_id", "U"}}}, {"chat_id", "C"}, {"msg_id", "M"}},
       "hi", "U", "C", "M"},
      {"top-level text and user", {{"text", "yo"}, {"user_id", "U2"}}, "yo", "U2", "U2", ""},
      {"conversation id", {{"text", "yo"}, {"user_id", "U"}, {"conversation_id", "V"}}, "yo", "U", "V", ""},
      {"chat id not text", {{"text", "yo"}, {"user_id", "U"}, {"chat_id", 5}, {"conversation_id", "V"}}, "yo", "U", "U", ""},
      {"from.user_id not text", {{"text", "yo"}, {"from", {{"user_id", 1}}}, {"user_id", "U"}}, "yo", "", "", ""},
      {"empty content.text", {{"content", {{"text", ""}}}, {"text", "yo"}}, nullptr, nullptr, nullptr, nullptr},
      {"numeric content.text", {{"content", {{"text", 3}}}, {"text", "yo"}}, nullptr, nullptr, nullptr, nullptr},
      {"no text", Json::object(), nullptr, nullptr, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = wps_frame_to_message(inst, c.frame);
    ASSERT_EQ(m.has_value(), c.text != nullptr);
    if (!m) continue;
    EXPECT_EQ(*m, (InboundMessage{"wps-agentspace", "wp", c.id, c.chat, "p2p", c.sender, c.text, true}));
  }
}

TEST(WpsFrame, QueryValuesJoinWithTheRightSeparatorAndAreEncoded) {
  EXPECT_EQ(url_with_query("wss://h/p", "access_token", "a b&c"), "wss://h/p?access_token=a%20b%26c");
  EXPECT_EQ(url_with_query("wss://h/p?app_id=1", "access_token", "t"), "wss://h/p?app_id=1&access_token=t");
}

class WpsChannel : public test::HomeTest {
 protected:
  void SetUp() override {
    platform_.reply("POST", "/oauth2/token", {CannedReply{200, R"({"access_token":"tok+1","expires_in":60})"}});
    platform_.reply("GET", "/oauth2/userinfo", {CannedReply{200, "{}"}});
  }
  // Replaces the WebSocket bases of the endpoint table.
  void ws_bases(const std::string& first, const std::string& second) {
    Json table{{"wps", first}, {"wps_ws", second}};
    test::write_file(home_.root() / "wps-endpoints.json", table.dump());
    endpoints_.emplace(kImEndpointsFileEnv, (home_.root() / "wps-endpoints.json").string());
  }
  void start(ChannelInstanceConfig c, WpsTimings timings = {}) {
    task_ = std::async(std::launch::async, [this, c, timings, tx = queue_->sender()] {
      return run_wps_channel_with(c, tx, shutdown_, timings);
    });
  }
  void stop() {
    shutdown_->trigger();
    ASSERT_EQ(task_.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(task_.get());
  }
  std::optional<InboundMessage> receive() {
    bool timed_out = false;
    return queue_->receive_for(std::chrono::seconds(10), &timed_out);
  }
  // Sends one message frame on each connection, then waits for the client to go.
  void serve_one_message() {
    platform_.on_ws([this](const test::UpstreamRequest& r, test::UpstreamWsPeer& peer) {
      {
        std::lock_guard<std::mutex> g(mu_);
        ws_targets_.push_back(r.target);
      }
      peer.send_text(R"({"content":{"text":"hello"},"from":{"user_id":"U1"},"chat_id":"C1","msg_id":"M1"})");
      while (peer.read()) {
      }
    });
  }

  FakePlatform platform_;
  std::optional<test::ScopedEnv> endpoints_;
  std::shared_ptr<InboundQueue> queue_ = InboundQueue::create();
  std::shared_ptr<ShutdownSignal> shutdown_ = std::make_shared<ShutdownSignal>();
  std::future<Status> task_;
  std::mutex mu_;
  std::vector<std::string> ws_targets_;
};

TEST_F(WpsChannel, TheBotSocketDeliversMessagesAndShutdownEndsIt) {
  serve_one_message();
  start(wps_instance("wps-xiezuo", platform_.base() + "//"));
  auto m = receive();
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, (InboundMessage{"wps-xiezuo", "wp", "M1", "C1", "p2p", "U1", "hello", true}));
  stop();
  const auto token = platform_.requests("/oauth2/token");
  ASSERT_EQ(token.size(), 1u);
  EXPECT_EQ(token[0].target, "/oauth2/token");
  EXPECT_EQ(token[0].body, "grant_type=client_credentials&client_id=app%201&client_secret=wps-app-secret-1");
  ASSERT_EQ(ws_targets_.size(), 1u);
  EXPECT_EQ(ws_targets_[0], "/kopen/woa/v2/dev/bot/websocket?app_id=app%201&access_token=tok%2B1");
}

TEST_F(WpsChannel, ARefusedFirstAddressFallsBackToTheSecond) {
  serve_one_message();
  ws_bases(wps_closed_base("http"), platform_.ws_base());
  test::LogCapture logs;
  start(wps_instance("wps-xiezuo", platform_.base()));
  ASSERT_TRUE(receive());
  stop();
  ASSERT_EQ(ws_targets_.size(), 1u);
  EXPECT_EQ(ws_targets_[0], "/socket?access_token=tok%2B1");
  EXPECT_FALSE(logs.contains("WS failed"));
}

TEST_F(WpsChannel, WithoutAnyWebSocketTheHealthLoopPollsUntilShutdown) {
  ws_bases(wps_closed_base("http"), wps_closed_base("ws"));
  test::LogCapture logs;
  WpsTimings timings;
  timings.health_step = std::chrono::milliseconds(5);
  start(wps_instance("wps-agentspace", platform_.base()), timings);
  ASSERT_TRUE(platform_.wait_for_requests("/oauth2/userinfo", 3));
  stop();
  EXPECT_TRUE(logs.contains("wps-xiezuo WS failed ("));
  EXPECT_EQ(platform_.requests("/oauth2/userinfo").at(0).target, "/oauth2/userinfo?access_token=tok%2B1");
  EXPECT_EQ(platform_.requests("/oauth2/token").size(), 1u);  // the token is never renewed there
  for (const auto& line : logs.messages()) EXPECT_EQ(line.find("tok+1"), std::string::npos) << line;
}

TEST_F(WpsChannel, MissingCredentialsEndTheStart) {
  auto c = wps_instance("wps-agentspace", "");
  c.secrets.erase("app_id");
  EXPECT_EQ(run_wps_channel(c, {}, shutdown_).error(), "wps-xiezuo: missing app_id");
  c = wps_instance("wps-xiezuo", "");
  c.secrets["app_secret"] = " ";
  EXPECT_EQ(run_wps_channel(c, {}, shutdown_).error(), "wps-xiezuo: missing app_secret");
}

TEST(WpsFrame, TheRunnerStartsTheseConnectorsForTheirKinds) {
  for (const char* kind : {"weixin", "qqbot", "wps-xiezuo", "wps-agentspace"}) EXPECT_NE(connector_for_kind(kind), nullptr) << kind;
}

}  // namespace
}  // namespace morvet
