// The shared long-poll loop: its one request thread, its pause rule against a peer that answers every
// poll at once with nothing, through the Telegram, Matrix and Weixin connectors.
#include "remote_im/channels/poll_loop.hpp"

#include <gtest/gtest.h>

#include <future>
#include <map>
#include <set>
#include <thread>

#include "remote_im/channels/connector_task.hpp"
#include "remote_im/channels/fake_platform.hpp"
#include "remote_im/channels/matrix_sync.hpp"
#include "remote_im/channels/telegram_poll.hpp"
#include "remote_im/channels/weixin_ilink.hpp"

namespace morvet {
namespace {

using std::chrono::milliseconds;
using test::CannedReply;
using test::FakePlatform;

// Time that moves only when the loop waits; every wait returns at once.
struct VirtualClock {
  std::mutex mu;
  std::chrono::steady_clock::time_point t{};
  std::vector<std::pair<long, bool>> waits;  // milliseconds, watched the shutdown

  PollClock clock() {
    return {[this] {
              std::lock_guard<std::mutex> g(mu);
              return t;
            },
            [this](milliseconds d, const ShutdownSignal* watched) {
              std::lock_guard<std::mutex> g(mu);
              t += d;
              waits.emplace_back(static_cast<long>(d.count()), watched != nullptr);
              return watched != nullptr && watched->triggered();
            }};
  }
  double elapsed_secs() {
    std::lock_guard<std::mutex> g(mu);
    return std::chrono::duration<double>(t.time_since_epoch()).count();
  }
};

// One polling connector against the fake platform, run with the given clock.
struct Poller {
  const char* name;
  const char* method;
  const char* needle;
  std::function<Status(InboundSender, std::shared_ptr<ShutdownSignal>, const PollClock&, const std::string& base)> run;
};

std::vector<Poller> pollers() {
  return {
      {"telegram", "GET", "/getUpdates",
       [](InboundSender tx, std::shared_ptr<ShutdownSignal> stop, const PollClock& clock, const std::string&) {
         ChannelInstanceConfig c;
         c.id = "tg";
         c.channel = "telegram";
         c.secrets = {{"bot_token", "1:t"}};
         TelegramPollTimings t;
         t.clock = clock;
         return run_telegram_channel_with(c, tx, stop, t);
       }},
      {"matrix", "GET", "/sync?",
       [](InboundSender tx, std::shared_ptr<ShutdownSignal> stop, const PollClock& clock, const std::string& base) {
         ChannelInstanceConfig c;
         c.id = "mx";
         c.channel = "matrix";
         c.options = {{"homeserver", base}, {"user_id", "@bot:hs"}};
         c.secrets = {{"access_token", "tok"}};
         MatrixTimings t;
         t.clock = clock;
         return run_matrix_channel_with(c, tx, stop, t);
       }},
      {"weixin", "POST", "/ilink/bot/getupdates",
       [](InboundSender tx, std::shared_ptr<ShutdownSignal> stop, const PollClock& clock, const std::string& base) {
         ChannelInstanceConfig c;
         c.id = "wx";
         c.channel = "weixin";
         c.options = {{"base_url", base}};
         c.secrets = {{"token", "tok"}};
         WeixinPollTimings t;
         t.clock = clock;
         return run_weixin_channel_with(c, tx, stop, t);
       }},
  };
}

// The platform with Telegram's start-up calls answered and `replies` for the connector's polls.
void script_polls(FakePlatform& platform, const Poller& p, std::vector<CannedReply> replies) {
  platform.reply("POST", "/deleteWebhook", {CannedReply{200, R"({"ok":true})"}});
  platform.reply("POST", "/setMyCommands", {CannedReply{200, R"({"ok":true})"}});
  platform.reply(p.method, p.needle, std::move(replies));
}

class PollerTest : public test::HomeTest {};

TEST_F(PollerTest, EachConnectorPollsAtMostOncePerSecondAndPausesWatchingTheShutdown) {
  const std::map<std::string, std::string> empty_replies = {{"telegram", R"({"ok":true,"result":[]})"},
                                                            {"matrix", R"({"next_batch":"s1"})"},
                                                            {"weixin", R"({"ret":0,"get_updates_buf":"c","msgs":[]})"}};
  for (const auto& p : pollers()) {
    SCOPED_TRACE(p.name);
    FakePlatform platform;
    script_polls(platform, p, {CannedReply{200, empty_replies.at(p.name)}});
    VirtualClock vc;
    test::ChannelTask task;
    const PollClock clock = vc.clock();
    const std::string base = platform.base();
    task.start([&](InboundSender tx, std::shared_ptr<ShutdownSignal> stop) { return p.run(tx, stop, clock, base); });
    ASSERT_TRUE(platform.wait_for_requests(p.needle, 20));
    EXPECT_TRUE(task.stop_within(std::chrono::seconds(10)));
    EXPECT_TRUE(task.outcome());
    // Without a pause these twenty polls come within milliseconds (hundreds a second).
    const size_t polls = platform.requests(p.needle).size();
    EXPECT_LE(static_cast<double>(polls), vc.elapsed_secs() + 1.0) << polls << " polls";
    std::lock_guard<std::mutex> g(vc.mu);
    ASSERT_GE(vc.waits.size(), 19u);
    for (const auto& w : vc.waits) EXPECT_EQ(w, (std::pair<long, bool>{1000, true}));
  }
}

// Each platform's rule against a server that fails, rate-limits (with Retry-After where the platform
// sends it), delivers one update, delivers it again, fails again and then goes silent.
TEST_F(PollerTest, EachConnectorPausesByItsRuleAndHandlesARepeatedUpdateOnce) {
  struct Case {
    std::vector<CannedReply> replies;  // the error, the rate limit, the update, the update again, the error
    std::vector<std::pair<long, bool>> waits;
  };
  const Json tg_update = {
      {"update_id", 7},
      {"message",
       {{"message_id", 70}, {"chat", {{"id", 5}, {"type", "private"}}}, {"from", {{"id", 9}}}, {"text", "hi"}}}};
  const Json mx_sync = {
      {"next_batch", "s2"},
      {"rooms",
       {{"join",
         {{"!r:hs",
           {{"timeline",
             {{"events", Json::array({{{"type", "m.room.message"},
                                       {"event_id", "$e1"},
                                       {"sender", "@u:hs"},
                                       {"content", {{"msgtype", "m.text"}, {"body", "hi"}}}}})}}}}}}}}}};
  const Json wx_reply = {
      {"ret", 0},
      {"get_updates_buf", "c1"},
      {"msgs", Json::array({{{"from_user_id", "peer"},
                             {"message_id", "m1"},
                             {"item_list", Json::array({{{"type", 1}, {"text_item", {{"text", "hi"}}}}})}}})}};
  auto limited = [](std::string body, std::string headers) {
    CannedReply r{429, std::move(body)};
    r.headers = std::move(headers);
    return r;
  };
  const std::map<std::string, Case> cases = {
      // The status is not looked at: the refusal in the body is, 2 s after each; a repeat is still a
      // reply with something in it.
      {"telegram",
       {{CannedReply{500, R"({"ok":false,"error_code":500,"description":"Internal Server Error"})"},
         limited(
             R"({"ok":false,"error_code":429,"description":"Too Many Requests: retry after 5","parameters":{"retry_after":5}})",
             "Retry-After: 5\r\n"),
         CannedReply{200, Json{{"ok", true}, {"result", Json::array({tg_update})}}.dump()},
         CannedReply{200, Json{{"ok", true}, {"result", Json::array({tg_update})}}.dump()},
         CannedReply{502, "<html>bad gateway</html>"}},
        {{2000, true}, {2000, true}, {2000, true}}}},
      // 3 s after each failure; a sync of repeats only is paced as an empty one that came back early.
      {"matrix",
       {{CannedReply{500, R"({"errcode":"M_UNKNOWN"})"},
         limited(R"({"errcode":"M_LIMIT_EXCEEDED","retry_after_ms":5000})", "Retry-After: 5\r\n"),
         CannedReply{200, mx_sync.dump()}, CannedReply{200, mx_sync.dump()}, CannedReply{500, "{}"}},
        {{3000, true}, {3000, true}, {1000, true}, {3000, true}}}},
      // The back-off doubles across the error and the rate limit, and a 2xx reply starts it over.
      {"weixin",
       {{CannedReply{500, "busy"}, CannedReply{429, "slow down"}, CannedReply{200, wx_reply.dump()},
         CannedReply{200, wx_reply.dump()}, CannedReply{500, "busy"}},
        {{1000, false}, {2000, false}, {1000, false}}}},
  };
  for (const auto& p : pollers()) {
    SCOPED_TRACE(p.name);
    const Case& c = cases.at(p.name);
    std::vector<CannedReply> replies = c.replies;
    replies.push_back(CannedReply{200, "", true});
    FakePlatform platform;
    script_polls(platform, p, std::move(replies));
    VirtualClock vc;
    test::ChannelTask task;
    const PollClock clock = vc.clock();
    const std::string base = platform.base();
    task.start([&](InboundSender tx, std::shared_ptr<ShutdownSignal> stop) { return p.run(tx, stop, clock, base); });
    // Each poll is sent once the reply before it is handled: by the silent one, every message is queued.
    ASSERT_TRUE(platform.wait_for_requests(p.needle, c.replies.size() + 1));
    const auto got = task.receive(2, milliseconds(0));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].text, "hi");
    // The silent server holds the last poll; the shutdown ends it at once.
    EXPECT_TRUE(task.stop_within(std::chrono::seconds(10)));
    EXPECT_TRUE(task.outcome());
    std::lock_guard<std::mutex> g(vc.mu);
    EXPECT_EQ(vc.waits, c.waits);
  }
}

TEST(PollLoop, RequestsShareOneHelperThreadAndAPauseEndsOnTheShutdown) {
  auto shutdown = std::make_shared<ShutdownSignal>();
  PollPauseRule rule;
  rule.early_empty = std::chrono::hours(1);
  PollLoop loop(shutdown, "poll-test", rule);
  std::set<std::thread::id> threads;
  for (int i = 0; i < 3; ++i) {
    auto r = loop.request([&threads]() -> Result<HttpResponse> {
      threads.insert(std::this_thread::get_id());
      return fail("no server");
    });
    ASSERT_TRUE(r);
    EXPECT_EQ(r->error(), "no server");
  }
  EXPECT_EQ(threads.size(), 1u);
  EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);

  // An empty poll that came back at once pauses an hour here; the shutdown ends that pause.
  std::promise<void> polled;
  auto ran = std::async(std::launch::async, [&] {
    bool first = true;
    return loop.run([&] {
      if (first) polled.set_value();
      first = false;
      return PollStep::Empty;
    });
  });
  polled.get_future().wait();
  shutdown->trigger();
  ASSERT_EQ(ran.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(ran.get());
  EXPECT_FALSE(loop.request([]() -> Result<HttpResponse> { return fail("x"); }));
}

}  // namespace
}  // namespace morvet
