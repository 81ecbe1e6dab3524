// The running bridge end to end: start and stop with stand-in connectors, an ordinary turn through the
// pump and the fake agent CLI, and the exit during a turn.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "remote_im/engine_fixture.hpp"
#include "stores/message_journal.hpp"
#include "support/fake_agent.hpp"

namespace morvet {
namespace {

using std::chrono::milliseconds;

class BridgeTest : public test::EngineTest {
 protected:
  void TearDown() override {
    std::lock_guard<std::mutex> g(state_.bridge_mu);
    stop_im_bridge(state_, false);
  }

  BridgeStartOptions options() {
    BridgeStartOptions o;
    o.seams.dispatch = out_.dispatch();
    o.seams.send_menu = out_.send_menu();
    o.seams.events = events_;
    return o;
  }

  Status start(const BridgeStartOptions& o) {
    std::lock_guard<std::mutex> g(state_.bridge_mu);
    Status st = start_im_bridge(state_, o);
    if (st) running_bridge().engine->reply_language = "en";
    return st;
  }

  void send(const InboundMessage& m) {
    auto bridge = running_bridge();
    ASSERT_TRUE(bridge.queue);
    ASSERT_TRUE(bridge.queue->sender().send(m));
  }

  RemoteImState state_{BridgePersistedConfig{}};
};

TEST_F(BridgeTest, NoSecretsIsAnError) {
  write_channel_files(false);
  Status st = start(options());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "no enabled channel with credentials");
  EXPECT_EQ(state_.bridge.status, "error");
  EXPECT_EQ(state_.bridge.last_error, "no enabled channel with credentials");
  EXPECT_TRUE(state_.bridge.config.enabled);
  EXPECT_FALSE(state_.running());
}

TEST_F(BridgeTest, RestartSignalsAndEndsTheOldConnectors) {
  write_channel_files();
  struct Seen {
    std::mutex mu;
    std::vector<ChannelInstanceConfig> configs;
    int ended = 0;
  };
  auto seen = std::make_shared<Seen>();
  BridgeStartOptions o = options();
  o.connector = [seen](ChannelInstanceConfig c, std::string, InboundSender, std::shared_ptr<ShutdownSignal> sd) {
    {
      std::lock_guard<std::mutex> g(seen->mu);
      seen->configs.push_back(c);
    }
    sd->wait_for(std::chrono::hours(1));
    std::lock_guard<std::mutex> g(seen->mu);
    ++seen->ended;
  };
  ASSERT_TRUE(start(o));
  EXPECT_EQ(state_.bridge.status, "listening");
  ASSERT_EQ(state_.bridge.connected_channels.size(), 1u);
  EXPECT_EQ(state_.bridge.connected_channels[0].instanceId, "i1");
  auto first = running_bridge().shutdown;
  BRIDGE_RESTART_ATTEMPT = 3;
  ASSERT_TRUE(start(o));
  EXPECT_TRUE(first->triggered());
  for (int i = 0; i < 500; ++i) {
    {
      std::lock_guard<std::mutex> g(seen->mu);
      if (seen->configs.size() == 2) break;
    }
    std::this_thread::sleep_for(milliseconds(10));
  }
  EXPECT_EQ(BRIDGE_RESTART_ATTEMPT.load(), 0u);
  {
    std::lock_guard<std::mutex> g(seen->mu);
    // The old connector has returned before the start did.
    EXPECT_EQ(seen->ended, 1);
    ASSERT_EQ(seen->configs.size(), 2u);
    EXPECT_EQ(seen->configs[0].secrets.at("_instance_id"), "i1");
    EXPECT_EQ(seen->configs[0].secrets.at("bot_token"), "t0k");
  }
  {
    std::lock_guard<std::mutex> g(state_.bridge_mu);
    stop_im_bridge(state_, true);
  }
  EXPECT_EQ(state_.bridge.status, "stopped");
  EXPECT_FALSE(state_.bridge.config.enabled);
  std::lock_guard<std::mutex> g(seen->mu);
  EXPECT_EQ(seen->ended, 2);
}

TEST_F(BridgeTest, OrdinaryTurnEndToEnd) {
  write_channel_files();
  const std::string answer(3501, 'a');
  auto fake = test::install_fake_cli(Json{
      {"cli",
       {{"-p hello --output-format streaming-json",
         {{"stdout", Json{{"type", "text"}, {"data", answer}}.dump() + "\n" +
                         Json{{"session_id", "agent-7"}}.dump() + "\n" +
                         Json{{"type", "compact"}, {"tokensBefore", 180000}, {"tokensAfter", 42000}, {"note", " kept plan "}}
                             .dump() +
                         "\n"}}}}}});
  ASSERT_TRUE(start(options()));
  send(message("hello"));
  ASSERT_TRUE(out_.wait_count(3));
  auto texts = out_.texts();
  ASSERT_EQ(texts.size(), 3u);
  EXPECT_EQ(texts[0], "Working…");
  EXPECT_EQ(texts[1], std::string(3500, 'a'));
  EXPECT_EQ(texts[2], "a");

  auto binding = running_bridge().engine->bindings->table().at("telegram:i1:u1:u1");
  EXPECT_EQ(binding.pendingMode, PendingMode::Continue);
  EXPECT_EQ(binding.turnCount, 1u);
  EXPECT_EQ(binding.agentSessionId, "agent-7");
  EXPECT_EQ(binding.workDir, alpha_.string());
  ASSERT_TRUE(binding.contextUsage);
  EXPECT_EQ(binding.contextUsage->source, "compact");
  EXPECT_EQ(binding.contextUsage->totalTokens, 42000u);

  auto journal = load_messages(binding.localSessionId);
  ASSERT_EQ(journal.size(), 3u);
  EXPECT_EQ(journal[0].content, "[Remote IM · telegram]\nhello");
  EXPECT_EQ(journal[1].content, answer);
  EXPECT_EQ(journal[2].content, "context_compact|auto|tokens:180000->42000|note:kept plan");
  EXPECT_EQ(journal[2].marker, "context_compact");
  auto changed = events_->named("session://index_changed");
  ASSERT_FALSE(changed.empty());
  EXPECT_EQ(changed[0].payload["source"], "remote_im");
  EXPECT_EQ(changed[0].payload["sessionId"], binding.localSessionId);
  ASSERT_EQ(events_->named("session://context_compact").size(), 1u);
}

TEST_F(BridgeTest, AChatWhoseSessionWasLostMovesToAFreshOne) {
  write_channel_files();
  auto line = [](const Json& j) { return j.dump() + "\n"; };
  auto fake = test::install_fake_cli(Json{
      {"cli",
       {{"-p one --output-format streaming-json", {{"stdout", "first\n" + line(Json{{"session_id", "dead"}})}}},
        {"-p two --output-format streaming-json --resume dead", {{"stdout", "Session dead not found locally\n"}}},
        {"-p two --output-format streaming-json", {{"stdout", "second\n" + line(Json{{"session_id", "fresh-1"}})}}},
        {"-p three --output-format streaming-json --resume fresh-1", {{"stdout", "third\n"}}}}}});
  ASSERT_TRUE(start(options()));
  size_t expected = 0;
  for (const char* text : {"one", "two", "three"}) {
    send(message(text));
    expected += 2;
    ASSERT_TRUE(out_.wait_count(expected)) << text;
  }
  auto texts = out_.texts();
  ASSERT_EQ(texts.size(), 6u);
  EXPECT_EQ(texts[3], "⚠️ 未能恢复历史会话 `dead`，已在同一项目下新开一轮。\n\nsecond");
  EXPECT_EQ(texts[5], "third");
  EXPECT_EQ(running_bridge().engine->bindings->table().at("telegram:i1:u1:u1").agentSessionId, "fresh-1");
}

TEST_F(BridgeTest, ExitDuringATurnLeavesNoAgentBehind) {
  write_channel_files();
  auto fake = test::install_fake_cli(Json{{"cli", {{"-p *", {{"hang", true}}}}}});
  ASSERT_TRUE(start(options()));
  send(message("work"));
  ASSERT_TRUE(out_.wait_count(1));
  Json started;
  for (int i = 0; i < 1000 && started.is_null(); ++i) {
    started = fake->start_record();
    if (started.is_null()) std::this_thread::sleep_for(milliseconds(10));
  }
  ASSERT_FALSE(started.is_null());
  const int pid = started["pid"].get<int>();
  {
    std::lock_guard<std::mutex> g(state_.bridge_mu);
    shutdown_im_bridge_for_exit(state_);
  }
  // The turn notices its killed agent and still replies its failure.
  ASSERT_TRUE(out_.wait_count(2));
  EXPECT_NE(::kill(pid, 0), 0);
  EXPECT_EQ(state_.bridge.status, "stopped");
}

TEST(WatchdogBackoff, DoublesUpToSixtySeconds) {
  std::vector<uint64_t> waits;
  for (uint32_t a : {0u, 1u, 2u, 3u, 4u, 5u, 9u, UINT32_MAX}) waits.push_back(watchdog_backoff_secs(a));
  EXPECT_EQ(waits, (std::vector<uint64_t>{2, 4, 8, 16, 32, 60, 60, 60}));
}

TEST_F(BridgeTest, WatchdogSpacesFailedRestarts) {
  write_channel_files(false);  // ready in channels.json, but without secrets every start fails
  state_.bridge.config.enabled = true;
  BRIDGE_RESTART_ATTEMPT = 0;
  BRIDGE_NEXT_RETRY_AT = 0;
  uint64_t now = 1000;
  const WatchdogClock clock{[&] { return now; }, nullptr};
  std::vector<uint64_t> attempts;
  auto start_fn = [&](RemoteImState& s) {
    attempts.push_back(now);
    return start_im_bridge(s, options());
  };
  for (int tick = 0; tick < 14; ++tick, now += 15) watchdog_tick(state_, start_fn, clock);
  std::vector<uint64_t> spacing;
  for (size_t i = 1; i < attempts.size(); ++i) spacing.push_back(attempts[i] - attempts[i - 1]);
  EXPECT_EQ(spacing, (std::vector<uint64_t>{15, 15, 15, 30, 45, 60}));
  EXPECT_EQ(BRIDGE_RESTART_ATTEMPT.load(), 7u);
  EXPECT_EQ(state_.bridge.status, "degraded");
  EXPECT_EQ(state_.bridge.last_error, "no enabled channel with credentials");
  // A switched-off bridge is left alone.
  state_.bridge.config.enabled = false;
  now += 600;
  watchdog_tick(state_, start_fn, clock);
  EXPECT_EQ(attempts.size(), 7u);
}

TEST_F(BridgeTest, DeadPumpIsCleanedUpBeforeTheRestart) {
  write_channel_files();
  auto ended = std::make_shared<std::atomic<int>>(0);
  BridgeStartOptions o = options();
  o.connector = [ended](ChannelInstanceConfig, std::string, InboundSender, std::shared_ptr<ShutdownSignal> sd) {
    sd->wait_for(std::chrono::hours(1));
    ++*ended;
  };
  ASSERT_TRUE(start(o));
  running_bridge().queue->close_receiver();  // the pump ends as if it had died
  const WatchdogClock clock{[] { return uint64_t{5000}; }, nullptr};
  bool restarted = false;
  std::optional<std::string> error_at_restart;
  int ended_at_restart = -1;
  auto start_fn = [&](RemoteImState& s) {
    restarted = true;
    error_at_restart = s.bridge.last_error;
    ended_at_restart = ended->load();
    return start_im_bridge(s, o);
  };
  for (int i = 0; i < 500 && !restarted; ++i) {
    watchdog_tick(state_, start_fn, clock);
    if (!restarted) std::this_thread::sleep_for(milliseconds(10));
  }
  ASSERT_TRUE(restarted);
  EXPECT_EQ(error_at_restart, "bridge connectors exited unexpectedly");
  EXPECT_EQ(ended_at_restart, 1);
  EXPECT_EQ(state_.bridge.status, "listening");
  EXPECT_TRUE(state_.running());
}

}  // namespace
}  // namespace morvet
