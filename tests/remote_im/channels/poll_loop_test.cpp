// The shared long-poll loop: its one request thread, its pause rule against a peer that answers every
// poll at once with nothing, through the Telegram, Matrix and Weixin connectors.
#include "remote_im/channels/poll_loop.hpp"

#include <gtest/gtest.h>

#include <future>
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

struct FastEmptyPoller {
  const char* name;
  const char* method;
  const char* needle;
  const char* empty_reply;
  std::function<Status(InboundSender, std::shared_ptr<ShutdownSignal>, const PollClock&, const std::string& base)> run;
};

class FastEmptyPollerTest : public test::HomeTest {};

TEST_F(FastEmptyPollerTest, EachConnectorPollsAtMostOncePerSecondAndPausesWatchingTheShutdown) {
  const std::vector<FastEmptyPoller> pollers = {
      {"telegram", "GET", "/getUpdates", R"({"ok":true,"result":[]})",
       [](InboundSender tx, std::shared_ptr<ShutdownSignal> stop, const PollClock& clock, const std::string&) {
         ChannelInstanceConfig c;
         c.id = "tg";
         c.channel = "telegram";
         c.secrets = {{"bot_token", "1:t"}};
         TelegramPollTimings t;
         t.clock = clock;
         return run_telegram_channel_with(c, tx, stop, t);
       }},
      {"matrix", "GET", "/sync?", R"({"next_batch":"s1"})",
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
      {"weixin", "POST", "/ilink/bot/getupdates", R"({"ret":0,"get_updates_buf":"c","msgs":[]})",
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
  for (const auto& p : pollers) {
    SCOPED_TRACE(p.name);
    FakePlatform platform;
    platform.reply("POST", "/deleteWebhook", {CannedReply{200, R"({"ok":true})"}});
    platform.reply("POST", "/setMyCommands", {CannedReply{200, R"({"ok":true})"}});
    platform.reply(p.method, p.needle, {CannedReply{200, p.empty_reply}});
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

TEST(PollLoop, RequestsShareOneHelperThreadAndAPauseEndsOnTheShutdown) {
  auto shutdown = std::make_shared<ShutdownSignal>();
  PollLoop loop(shutdown, "poll-test", {}, std::chrono::hours(1));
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
