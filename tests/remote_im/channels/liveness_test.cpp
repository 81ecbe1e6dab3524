// The WebSocket connectors against peers that stop answering: a silent handshake over many restarts,
// silence after the greeting, a gateway that acknowledges no heartbeat.
#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <future>

#include "core/json_strict.hpp"
#include "net/ws_client.hpp"
#include "remote_im/channels/connector_task.hpp"
#include "remote_im/channels/dingtalk_stream.hpp"
#include "remote_im/channels/discord_gateway.hpp"
#include "remote_im/channels/fake_platform.hpp"
#include "remote_im/channels/feishu_ws.hpp"
#include "remote_im/channels/slack_socket.hpp"
#include "remote_im/channels/weibo_ws.hpp"
#include "support/loopback_listener.hpp"

namespace morvet {
namespace {

using namespace std::chrono_literals;
using test::CannedReply;
using test::UpstreamRequest;
using test::UpstreamWsPeer;

// Short WebSocket limits for the scope of one test.
class ShortWsLimits {
 public:
  ShortWsLimits() : saved_(net::replace_ws_client_limits({1s, 1s, 300ms, 300ms})) {}
  ~ShortWsLimits() { net::replace_ws_client_limits(saved_); }

 private:
  net::WsClientLimits saved_;
};

WsChannelTimings liveness_timings() { return {test::quick_reconnect(), 20ms}; }

size_t liveness_entries(const char* dir) {
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(dir), {}));
}

std::chrono::nanoseconds liveness_cpu() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

class ChannelLiveness : public test::HomeTest {};

TEST_F(ChannelLiveness, RestartsAgainstAPeerThatNeverAnswersTheHandshakeEndAtOnceAndLeaveNoThreadOrSocket) {
  int port = 0;
  const int silent = test::listen_on_loopback(port, 64);  // completes TCP connects, never answers
  const auto weibo = test::channel_instance("weibo", {{"access_token", "tok"}},
                                       Json{{"ws_url", "ws://127.0.0.1:" + std::to_string(port) + "/chat"}});
  auto run = [&](std::shared_ptr<ShutdownSignal> stop) {
    auto queue = InboundQueue::create();
    return std::async(std::launch::async, [&weibo, stop, tx = queue->sender()] {
      return run_weibo_channel_with(weibo, tx, stop, liveness_timings());
    });
  };
  const size_t threads = liveness_entries("/proc/self/task");
  const size_t fds = liveness_entries("/proc/self/fd");
  std::vector<std::future<Status>> restarts;
  int ended_in_time = 0;
  std::chrono::nanoseconds waiting_cpu{};
  for (int i = 0; i < 20; ++i) {
    auto stop = std::make_shared<ShutdownSignal>();
    restarts.push_back(run(stop));
    const auto cpu_before = liveness_cpu();
    std::this_thread::sleep_for(i == 0 ? 1s : 30ms);
    if (i == 0) waiting_cpu = liveness_cpu() - cpu_before;
    stop->trigger();
    ended_in_time += restarts.back().wait_for(500ms) == std::future_status::ready;
  }
  EXPECT_EQ(ended_in_time, 20);
  // Counted for the whole process, whose other threads and descriptors (an earlier test's, in a shuffled run) may end
  // meanwhile: none of these runs' may be left once their threads have had a moment to go.
  const auto left = [&] {
    return liveness_entries("/proc/self/task") > threads || liveness_entries("/proc/self/fd") > fds;
  };
  for (int i = 0; i < 100 && left(); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_LE(liveness_entries("/proc/self/task"), threads);
  EXPECT_LE(liveness_entries("/proc/self/fd"), fds);
  // A connector waiting on a silent peer sleeps rather than spins.
  EXPECT_LT(waiting_cpu, 200ms);
  ::close(silent);  // resets what still waits on it, so that a stuck connector ends with the test
  for (auto& r : restarts) EXPECT_TRUE(r.get());
}

TEST_F(ChannelLiveness, ConnectorsThatReportFailuresAtShutdownEndQuietlyWhenTheStopCutsAConnectShort) {
  test::LoopbackListener silent;
  const std::string url = "ws://" + silent.addr() + "/ws";
  test::FakePlatform platform;
  platform.reply("POST", "/callback/ws/endpoint", {CannedReply{200, Json{{"code", 0}, {"data", {{"URL", url}}}}.dump()}});
  platform.reply("POST", "/v1.0/gateway/connections/open", {CannedReply{200, Json{{"endpoint", url}}.dump()}});
  struct Case {
    const char* request;
    std::function<Status(InboundSender, std::shared_ptr<ShutdownSignal>)> run;
  };
  const auto feishu = test::channel_instance("feishu", {{"app_id", "cli"}, {"app_secret", "sec"}});
  const auto dingtalk = test::channel_instance("dingtalk", {{"client_id", "id"}, {"client_secret", "sec"}});
  const Case cases[] = {
      {"/callback/ws/endpoint", [&](InboundSender tx, auto stop) { return run_feishu_channel(feishu, tx, stop); }},
      {"/connections/open", [&](InboundSender tx, auto stop) { return run_dingtalk_channel(dingtalk, tx, stop); }},
  };
  for (const Case& c : cases) {
    test::ChannelTask task;
    task.start(c.run);
    ASSERT_TRUE(platform.wait_for_requests(c.request, 1));
    std::this_thread::sleep_for(50ms);  // into the handshake that never gets an answer
    EXPECT_TRUE(task.stop_within(500ms)) << c.request;
    EXPECT_TRUE(task.outcome()) << c.request << ": " << task.outcome().error();
  }
}

TEST_F(ChannelLiveness, SlackReconnectsOnceThePeerFallsSilentAfterItsHello) {
  ShortWsLimits limits;
  test::FakePlatform platform;
  platform.reply("POST", "/api/apps.connections.open",
                 {CannedReply{200, Json{{"ok", true}, {"url", platform.ws_base() + "/link"}}.dump()}});
  platform.on_ws([](const UpstreamRequest&, UpstreamWsPeer& peer) {
    peer.send_text(R"({"type":"hello"})");
    std::this_thread::sleep_for(1s);  // reads nothing, so not even a ping is answered
  });
  test::LogCapture logs;
  test::ChannelTask task;
  const auto slack = test::channel_instance("slack", {{"bot_token", "xoxb-bot"}, {"app_token", "xapp-level"}});
  task.start([&](InboundSender tx, std::shared_ptr<ShutdownSignal> stop) {
    return run_slack_channel_with(slack, tx, stop, {liveness_timings()});
  });
  EXPECT_TRUE(platform.wait_for_requests("/api/apps.connections.open", 2));
  EXPECT_TRUE(task.stop_within(1s));
  EXPECT_TRUE(task.outcome());
  EXPECT_TRUE(logs.contains("slack socket: no frame from the peer for 300 ms"));
}

TEST_F(ChannelLiveness, DiscordClosesAZombieConnectionWithAResumableCodeAndReconnects) {
  test::FakePlatform platform;
  platform.reply("GET", "/api/v10/gateway", {CannedReply{200, Json{{"url", platform.ws_base() + "/gw"}}.dump()}});
  std::atomic<int> connections{0};
  std::atomic<int> first_close_code{-1};
  platform.on_ws([&](const UpstreamRequest&, UpstreamWsPeer& peer) {
    if (++connections > 1) {
      while (peer.read()) {
      }
      return;
    }
    (void)peer.read();  // the heartbeat that opens the connection
    peer.send_text(R"({"op":10,"d":{"heartbeat_interval":50}})");
    while (peer.read()) {  // the Identify and the beats, none of them acknowledged
    }
    first_close_code = peer.close_code();
  });
  test::LogCapture logs;
  test::ChannelTask task;
  const auto discord = test::channel_instance("discord", {{"bot_token", "discord-bot-token"}});
  task.start([&](InboundSender tx, std::shared_ptr<ShutdownSignal> stop) {
    return run_discord_channel_with(discord, tx, stop, {liveness_timings()});
  });
  EXPECT_TRUE(platform.wait_for_requests("/api/v10/gateway", 2));
  for (int i = 0; i < 500 && first_close_code < 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(task.stop_within(1s));
  EXPECT_EQ(first_close_code, 4000);
  EXPECT_TRUE(logs.contains("discord: no answer to the last heartbeat"));
}

}  // namespace
}  // namespace morvet
