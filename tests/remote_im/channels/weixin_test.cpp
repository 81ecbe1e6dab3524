// The Weixin channel, its context tokens and cursor file, and Weixin replies, against the fake platform.
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>

#include "core/json_strict.hpp"
#include "remote_im/channels/fake_platform.hpp"
#include "remote_im/channels/weixin_context.hpp"
#include "remote_im/channels/weixin_ilink.hpp"
#include "remote_im/channels/weixin_send.hpp"
#include "remote_im/outbound.hpp"
#include "remote_im/state.hpp"
#include "support/reserved_port.hpp"

namespace morvet {
namespace {

using test::CannedReply;
using test::FakePlatform;

constexpr const char* kWxToken = "wx-bot-token-123456";

ChannelInstanceConfig wx_instance(const std::string& id, std::map<std::string, std::string> extra = {}) {
  ChannelInstanceConfig c;
  c.id = id;
  c.channel = "weixin";
  c.secrets = {{"token", kWxToken}, {"_instance_id", id}};
  for (auto& [k, v] : extra) c.secrets[k] = v;
  return c;
}

std::filesystem::path wx_file(const std::string& id, const char* name) { return *weixin_instance_dir(id) / name; }

class WeixinContextTokens : public test::HomeTest {};

TEST_F(WeixinContextTokens, SavesKeepEveryPeerAndReplaceDamagedFiles) {
  save_context_token("wxa", "", "t");
  save_context_token("wxa", "p", "");
  EXPECT_FALSE(std::filesystem::exists(wx_file("wxa", "context_tokens.json")));
  EXPECT_FALSE(lookup_context_token("wxa", "p"));

  save_context_token("wxa", "p1", "t1");
  save_context_token("wxa", "p2", "t2");
  save_context_token("wxa", "p1", "t1b");
  const std::string text = test::read_file(wx_file("wxa", "context_tokens.json"));
  EXPECT_EQ(*parse_json(text), (Json{{"p1", "t1b"}, {"p2", "t2"}}));
  EXPECT_NE(text.find("\n  \""), std::string::npos) << text;  // two-space indentation
  EXPECT_NE(text.back(), '\n');
  EXPECT_EQ(test::mode_bits(wx_file("wxa", "context_tokens.json")), 0600u);
  EXPECT_EQ(lookup_context_token("wxa", "p1"), "t1b");

  test::write_file(wx_file("wxa", "context_tokens.json"), "{not json");
  save_context_token("wxa", "p3", "t3");
  EXPECT_EQ(*parse_json(test::read_file(wx_file("wxa", "context_tokens.json"))), (Json{{"p3", "t3"}}));
}

TEST_F(WeixinContextTokens, ALookupAfterARestartReadsTheFileOnceAndKeepsInstancesApart) {
  // Tokens written by an earlier run: this process's table has never seen the instance.
  std::filesystem::create_directories(*weixin_instance_dir("wxr"));
  test::write_file(wx_file("wxr", "context_tokens.json"), R"({"peer":"old-token","other":"x"})");
  EXPECT_EQ(lookup_context_token("wxr", "peer"), "old-token");
  std::filesystem::remove(wx_file("wxr", "context_tokens.json"));
  EXPECT_EQ(lookup_context_token("wxr", "peer"), "old-token");  // cached
  EXPECT_FALSE(lookup_context_token("wxr", "other"));           // only the entry asked for was cached
  EXPECT_FALSE(lookup_context_token("wxr2", "peer"));

  // A file that is not an object of strings gives nothing.
  std::filesystem::create_directories(*weixin_instance_dir("wxs"));
  test::write_file(wx_file("wxs", "context_tokens.json"), R"({"peer":5})");
  EXPECT_FALSE(lookup_context_token("wxs", "peer"));
}

TEST_F(WeixinContextTokens, AnInvalidInstanceIdKeepsTokensInMemoryOnly) {
  EXPECT_FALSE(weixin_instance_dir("../escape"));
  save_context_token("../escape", "p", "t");
  EXPECT_EQ(lookup_context_token("../escape", "p"), "t");
  EXPECT_FALSE(std::filesystem::exists(remote_im_dir() / "escape"));
  save_weixin_cursor("../escape", "c");
  EXPECT_FALSE(load_weixin_cursor("../escape"));
}

TEST(WeixinMessage, ConvertsTextMediaAndFallbacks) {
  const auto inst = wx_instance("wxm");
  struct Case {
    const char* name;
    Json msg;
    std::optional<std::string> text;  // nothing: the message is not taken
  };
  const Json text_item = {{"type", 1}, {"text_item", {{"text", "  hi  "}}}};
  const std::vector<Case> cases = {
      {"trimmed text item", {{"from_user_id", "u"}, {"item_list", Json::array({text_item})}}, "hi"},
      {"image only",
       {{"from_user_id", "u"}, {"item_list", Json::array({{{"type", 2}, {"image_item", {{"media_id", "m1"}}}}})}},
       "请查看附件 [media_type=2:m1]"},
      {"text and media without id",
       {{"from_user_id", "u"}, {"item_list", Json::array({text_item, {{"type", 3}}})}},
       "hi\n[media_type=3:media]"},
      {"text item of a media type is not read",
       {{"fromUserId", "u"}, {"item_list", Json::array({{{"type", 2}, {"text_item", {{"text", "x"}}}}})}},
       "请查看附件 [media_type=2:media]"},
      {"camelCase text pointer",
       {{"from_user_id", "u"}, {"itemList", Json::array({{{"textItem", {{"text", "c"}}}}})}},
       "c"},
      {"message fallback", {{"from_user_id", "u"}, {"text", 5}, {"message", " yo "}}, "yo"},
      {"bot's own message", {{"from_user_id", "u"}, {"message_type", 2}, {"text", "x"}}, std::nullopt},
      {"first sender name decides", {{"from_user_id", 7}, {"ilink_user_id", "u"}, {"text", "x"}}, std::nullopt},
      {"empty sender", {{"from_user_id", ""}, {"text", "x"}}, std::nullopt},
      {"no text", {{"from_user_id", "u"}, {"text", "  "}}, std::nullopt},
      {"not an object", Json::array({1}), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = weixin_message_to_inbound(inst, c.msg);
    ASSERT_EQ(got.has_value(), c.text.has_value());
    if (!got) continue;
    EXPECT_EQ(got->message.text, *c.text);
    EXPECT_EQ(got->message.chat_id, "u");
    EXPECT_EQ(got->message.sender_id, "u");
    EXPECT_EQ(got->message.chat_type, "p2p");
    EXPECT_TRUE(got->message.mentioned);
  }
  auto ids = weixin_message_to_inbound(
      inst, {{"from_user_id", "u"}, {"text", "x"}, {"message_id", 123}, {"contextToken", "ct"}});
  ASSERT_TRUE(ids);
  EXPECT_EQ(ids->message.message_id, "123");
  EXPECT_EQ(ids->context_token, "ct");
  EXPECT_EQ(weixin_message_to_inbound(inst, {{"from_user_id", "u"}, {"text", "x"}})->message.message_id, "");
}

TEST(WeixinMessage, PollTimeLimitIsTheHoldTimePlusFiveSeconds) {
  auto inst = wx_instance("wxl");
  EXPECT_EQ(weixin_poll_time_limit(inst), std::chrono::milliseconds(40000));
  inst.secrets["long_poll_timeout_ms"] = "+1000";
  EXPECT_EQ(weixin_poll_time_limit(inst), std::chrono::milliseconds(6000));
  inst.secrets["long_poll_timeout_ms"] = "1e3";
  inst.options = {{"long_poll_timeout_ms", 2000}};
  EXPECT_EQ(weixin_poll_time_limit(inst), std::chrono::milliseconds(7000));
  inst.options = {{"long_poll_timeout_ms", -5}};
  EXPECT_EQ(weixin_poll_time_limit(inst), std::chrono::milliseconds(40000));
}

// Records every back-off wait and returns at once.
struct WxWaits {
  std::mutex mu;
  std::vector<std::pair<long, bool>> seen;  // milliseconds, watched the shutdown
  WeixinPollTimings timings() {
    WeixinPollTimings t;
    t.clock.wait = [this](std::chrono::milliseconds d, const ShutdownSignal* watched) {
      std::lock_guard<std::mutex> g(mu);
      seen.emplace_back(static_cast<long>(d.count()), watched != nullptr);
      return false;
    };
    return t;
  }
  std::vector<std::pair<long, bool>> list() {
    std::lock_guard<std::mutex> g(mu);
    return seen;
  }
};

class WeixinChannel : public test::HomeTest {
 protected:
  void TearDown() override { stop(); }
  void start(ChannelInstanceConfig c, WeixinPollTimings timings = {}) {
    stop();
    shutdown_ = std::make_shared<ShutdownSignal>();
    auto shutdown = shutdown_;
    task_ = std::async(std::launch::async, [c, shutdown, timings, tx = queue_->sender()] {
      return run_weixin_channel_with(c, tx, shutdown, timings);
    });
  }
  // Shutdown while a poll is held open by the server ends the task promptly.
  void stop() {
    if (!task_.valid()) return;
    shutdown_->trigger();
    ASSERT_EQ(task_.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(task_.get());
  }
  std::optional<InboundMessage> receive() {
    bool timed_out = false;
    return queue_->receive_for(std::chrono::seconds(10), &timed_out);
  }
  Json poll_body(size_t i) { return *parse_json(platform_.requests("/ilink/bot/getupdates").at(i).body); }

  FakePlatform platform_;
  std::shared_ptr<InboundQueue> queue_ = InboundQueue::create();
  std::shared_ptr<ShutdownSignal> shutdown_;
  std::future<Status> task_;
};

TEST_F(WeixinChannel, MessagesArriveWithTheirTokenSavedAndTheCursorSurvivesARestart) {
  std::filesystem::create_directories(*weixin_instance_dir("wx1"));
  test::write_file(wx_file("wx1", "get_updates_buf.txt"), "c0");
  const Json msgs = Json::array({{{"from_user_id", "peer-1"},
                                  {"context_token", "ctx-1"},
                                  {"message_id", "m1"},
                                  {"item_list", Json::array({{{"type", 1}, {"text_item", {{"text", "hello"}}}}})}}});
  platform_.reply("POST", "/ilink/bot/getupdates",
                  {CannedReply{200, Json{{"ret", 0}, {"get_updates_buf", "c1"}, {"msgs", msgs}}.dump()},
                   CannedReply{200, "", true}});
  start(wx_instance("wx1", {{"route_tag", "rt-9"}, {"base_url", platform_.base() + "//"}}));
  auto m = receive();
  ASSERT_TRUE(m);
  // The token is there by the time the bridge has the message.
  EXPECT_EQ(lookup_context_token("wx1", "peer-1"), "ctx-1");
  EXPECT_EQ(*m, (InboundMessage{"weixin", "wx1", "m1", "peer-1", "p2p", "peer-1", "hello", true}));
  ASSERT_TRUE(platform_.wait_for_requests("/ilink/bot/getupdates", 2));
  const auto first = platform_.requests("/ilink/bot/getupdates").at(0);
  EXPECT_EQ(first.target, "/ilink/bot/getupdates");
  EXPECT_EQ(first.header("authorization"), std::string("Bearer ") + kWxToken);
  EXPECT_EQ(first.header("authorizationtype"), "ilink_bot_token");
  EXPECT_EQ(first.header("skroutetag"), "rt-9");
  EXPECT_EQ(poll_body(0),
            (Json{{"get_updates_buf", "c0"}, {"base_info", {{"channel_version", "morvet-gui-weixin/1.0"}}}}));
  EXPECT_EQ(poll_body(1)["get_updates_buf"], "c1");
  EXPECT_EQ(test::read_file(wx_file("wx1", "get_updates_buf.txt")), "c1");
  stop();

  // A new run resumes from the stored cursor.
  start(wx_instance("wx1", {{"base_url", platform_.base()}}));
  ASSERT_TRUE(platform_.wait_for_requests("/ilink/bot/getupdates", 3));
  EXPECT_EQ(poll_body(2)["get_updates_buf"], "c1");
  EXPECT_FALSE(platform_.requests("/ilink/bot/getupdates").at(2).has_header("skroutetag"));
}

// A batch the bridge's closed queue could not take leaves the cursor where it was: the next poll asks for
// it again, and so does the next run, which hands it on.
TEST_F(WeixinChannel, ABatchTheClosedQueueCouldNotTakeLeavesTheCursorForTheNextRun) {
  std::filesystem::create_directories(*weixin_instance_dir("wx5"));
  test::write_file(wx_file("wx5", "get_updates_buf.txt"), "c0");
  const Json msgs = Json::array({{{"from_user_id", "peer-1"},
                                  {"message_id", "m1"},
                                  {"item_list", Json::array({{{"type", 1}, {"text_item", {{"text", "hello"}}}}})}}});
  const std::string batch = Json{{"ret", 0}, {"get_updates_buf", "c1"}, {"msgs", msgs}}.dump();
  platform_.reply("POST", "/ilink/bot/getupdates", {CannedReply{200, batch}, CannedReply{200, "", true}});
  (void)queue_->close_receiver();
  WxWaits waits;
  start(wx_instance("wx5"), waits.timings());
  ASSERT_TRUE(platform_.wait_for_requests("/ilink/bot/getupdates", 2));
  EXPECT_EQ(poll_body(1)["get_updates_buf"], "c0");
  EXPECT_EQ(test::read_file(wx_file("wx5", "get_updates_buf.txt")), "c0");
  stop();
  platform_.release_holds();

  platform_.reply("POST", "/ilink/bot/getupdates", {CannedReply{200, batch}, CannedReply{200, "", true}});
  queue_ = InboundQueue::create();
  start(wx_instance("wx5"));
  const auto m = receive();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->message_id, "m1");
  EXPECT_EQ(platform_.requests("/ilink/bot/getupdates").at(2).body.find("\"c0\"") != std::string::npos, true);
}

TEST_F(WeixinChannel, ErrorStatusesBackOffByDoublingUpToThirtySecondsUntilA2xx) {
  std::vector<CannedReply> replies(6, CannedReply{500, "busy"});
  replies.push_back(CannedReply{200, R"({"get_updates_buf":"","msgs":[]})"});
  replies.push_back(CannedReply{502, "gateway"});
  replies.push_back(CannedReply{200, "", true});
  platform_.reply("POST", "/ilink/bot/getupdates", replies);
  WxWaits waits;
  start(wx_instance("wx2"), waits.timings());
  ASSERT_TRUE(platform_.wait_for_requests("/ilink/bot/getupdates", 9));
  using W = std::vector<std::pair<long, bool>>;
  // Waits after an error status do not watch the shutdown; the empty reply that came at once pauses
  // (watching it) before the next poll.
  EXPECT_EQ(waits.list(), (W{{1000, false},
                             {2000, false},
                             {4000, false},
                             {8000, false},
                             {16000, false},
                             {30000, false},
                             {1000, true},
                             {1000, false}}));
  // An empty cursor is stored too.
  EXPECT_EQ(test::read_file(wx_file("wx2", "get_updates_buf.txt")), "");
}

TEST_F(WeixinChannel, FailedRequestsBackOffWatchingTheShutdownAndRefusalsPause) {
  const test::ReservedPort closed;
  WxWaits waits;
  start(wx_instance("wx3", {{"base_url", "http://127.0.0.1:" + closed.text()}}), waits.timings());
  for (int i = 0; i < 1000 && waits.list().size() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  stop();
  const auto seen = waits.list();
  ASSERT_GE(seen.size(), 3u);
  EXPECT_EQ(seen[0], (std::pair<long, bool>{1000, true}));
  EXPECT_EQ(seen[1], (std::pair<long, bool>{2000, true}));
  EXPECT_EQ(seen[2], (std::pair<long, bool>{4000, true}));

  // A refused poll (ret not 0) still carries its cursor, and the next poll waits a little.
  WxWaits refused;
  platform_.reply("POST", "/ilink/bot/getupdates",
                  {CannedReply{200, R"({"ret":-14,"errmsg":"session expired","get_updates_buf":"c9"})"},
                   CannedReply{200, "", true}});
  start(wx_instance("wx4"), refused.timings());
  ASSERT_TRUE(platform_.wait_for_requests("/ilink/bot/getupdates", 2));
  EXPECT_EQ(refused.list(), (std::vector<std::pair<long, bool>>{{2000, true}}));
  EXPECT_EQ(test::read_file(wx_file("wx4", "get_updates_buf.txt")), "c9");
}

TEST_F(WeixinChannel, AMissingTokenEndsTheStart) {
  auto c = wx_instance("wx5");
  c.secrets["token"] = "  ";
  EXPECT_EQ(run_weixin_channel(c, queue_->sender(), std::make_shared<ShutdownSignal>()).error(),
            "weixin: missing token");
}

class WeixinReply : public test::HomeTest {
 protected:
  Status send(const std::string& chat_id, std::map<std::string, std::string> extra = {}) {
    OutboundCreds creds;
    creds.channel = "weixin";
    creds.config = {{"token", kWxToken}, {"_instance_id", "wxo"}};
    for (auto& [k, v] : extra) creds.config[k] = v;
    OutboundContext context{{"wxo", creds}};
    return dispatch_outbound(context, "wxo", chat_id, "answer", std::nullopt);
  }
  FakePlatform platform_;
};

TEST_F(WeixinReply, APeerThatNeverWroteGetsNoMessage) {
  auto st = send("stranger");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(),
            "weixin: missing context_token for peer stranger (instance=wxo) — 请先用该微信账号给机器人发一条消息");
  EXPECT_TRUE(platform_.requests("/ilink/bot/sendmessage").empty());

  test::LogCapture logs;
  OutboundCreds bare{"weixin", Json::object(), {{"token", kWxToken}}};
  auto no_id = dispatch_outbound({{"x", bare}}, "x", "stranger", "t", std::nullopt);
  EXPECT_EQ(no_id.error(),
            "weixin: missing context_token for peer stranger (instance=) — 请先用该微信账号给机器人发一条消息");
  EXPECT_TRUE(logs.contains("weixin send: missing _instance_id in secrets"));
}

TEST_F(WeixinReply, SendsQuotingThePeersTokenAndReadsTheReply) {
  save_context_token("wxo", "peer", "ctx-p");
  struct Case {
    CannedReply reply;
    std::string error;  // empty: delivered
  };
  const std::vector<Case> cases = {
      {{200, R"({"ret":0})"}, ""},
      {{200, ""}, ""},
      {{200, "not json"}, ""},
      {{200, R"({"ret":-2,"errmsg":"E"})"}, "weixin send ret=-2: E"},
      {{200, R"({"ret":-2})"}, R"(weixin send ret=-2: {"ret":-2})"},
      {{500, "bad"}, "weixin send HTTP 500 Internal Server Error: bad"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    platform_.reply("POST", "/ilink/bot/sendmessage", {cases[i].reply});
    auto st = send("  peer ", {{"route_tag", ""}});
    EXPECT_EQ(st ? "" : st.error(), cases[i].error);
  }
  const auto sent = platform_.requests("/ilink/bot/sendmessage");
  ASSERT_EQ(sent.size(), cases.size());
  EXPECT_EQ(sent[0].header("authorization"), std::string("Bearer ") + kWxToken);
  EXPECT_EQ(sent[0].header("authorizationtype"), "ilink_bot_token");
  EXPECT_FALSE(sent[0].has_header("skroutetag"));
  Json body = *parse_json(sent[0].body);
  const std::string client_id = body["msg"]["client_id"];
  EXPECT_TRUE(client_id.starts_with("zivo-") && client_id.size() == 41) << client_id;
  EXPECT_NE(parse_json(sent[1].body)->at("msg").at("client_id"), client_id);
  body["msg"].erase("client_id");
  EXPECT_EQ(body, (Json{{"msg",
                         {{"from_user_id", ""},
                          {"to_user_id", "peer"},
                          {"message_type", 2},
                          {"message_state", 2},
                          {"item_list", Json::array({{{"type", 1}, {"text_item", {{"text", "answer"}}}}})},
                          {"context_token", "ctx-p"}}},
                        {"base_info", {{"channel_version", "morvet-gui-weixin/1.0"}}}}));

  // A base address with trailing slashes.
  platform_.reply("POST", "/ilink/bot/sendmessage", {CannedReply{200, "{}"}});
  EXPECT_TRUE(send("peer", {{"base_url", platform_.base() + "///"}}));
  EXPECT_EQ(platform_.requests("/ilink/bot/sendmessage").back().target, "/ilink/bot/sendmessage");
}

}  // namespace
}  // namespace morvet
