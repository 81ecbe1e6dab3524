// The running bridge end to end: start and stop with stand-in connectors, an ordinary turn through the
// pump and the fake agent CLI, and the exit during a turn.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <future>
#include <set>
#include <thread>

#include "remote_im/channel_store.hpp"
#include "remote_im/channels/fake_telegram.hpp"
#include "remote_im/channels/runner.hpp"
#include "remote_im/control_plane.hpp"
#include "remote_im/engine_fixture.hpp"
#include "remote_im/rate_limiter.hpp"
#include "remote_im/recent_ids_file.hpp"
#include "remote_im/task_pool.hpp"
#include "remote_im/test_seam.hpp"
#include "stores/message_journal.hpp"
#include "support/fake_agent.hpp"
#include "support/thread_waits.hpp"

namespace morvet {
namespace {

using std::chrono::milliseconds;

class BridgeTest : public test::EngineTest {
 protected:
  void TearDown() override {
    state_.with_bridge([&](BridgeState& b) {
      stop_im_bridge(state_, b, false);
      // The watchdog's attempt count and retry time are process-wide: later tests expect a fresh bridge.
      BRIDGE_RESTART_ATTEMPT = 0;
      BRIDGE_NEXT_RETRY_AT = 0;
    });
    EngineTest::TearDown();
  }

  BridgeStartOptions options() {
    BridgeStartOptions o;
    o.seams.dispatch = out_.dispatch();
    o.seams.send_menu = out_.send_menu();
    o.seams.events = events_;
    o.reply_language = "en";
    return o;
  }

  Status start(const BridgeStartOptions& o) {
    return state_.with_bridge([&](BridgeState& b) { return start_im_bridge(state_, b, o); });
  }

  // A copy of the bridge's state, taken inside a step.
  BridgeState bridge() {
    return state_.with_bridge([](BridgeState& b) { return b; });
  }
  void set_enabled(bool enabled) {
    state_.with_bridge([&](BridgeState& b) { b.config.enabled = enabled; });
  }

  void send(const InboundMessage& m) {
    auto bridge = running_bridge();
    ASSERT_TRUE(bridge.queue);
    ASSERT_TRUE(bridge.queue->sender().send(m));
  }

  // channels.json and channel-secrets.json with the Telegram instances `ids`.
  void write_instances(const std::vector<std::string>& ids) {
    fs::create_directories(home_.app_home() / "remote");
    Json instances = Json::array();
    Json secrets = Json::object();
    for (const auto& id : ids) {
      instances.push_back({{"id", id},
                           {"channel", "telegram"},
                           {"name", id},
                           {"enabled", true},
                           {"hasCredentials", true},
                           {"options", Json::object()},
                           {"acl", instance_.acl},
                           {"projectScope", Json::object()},
                           {"presenter", "auto"},
                           {"status", "configured"}});
      secrets[id] = {{"bot_token", "t0k"}};
    }
    test::write_file(home_.app_home() / "remote" / "channels.json", Json{{"instances", instances}}.dump());
    test::write_file(home_.app_home() / "remote" / "channel-secrets.json", secrets.dump());
  }

  // Sends each message and waits for the replies to reach `count`.
  void send_and_wait(const std::vector<InboundMessage>& ms, size_t count) {
    for (const auto& m : ms) send(m);
    ASSERT_TRUE(out_.wait_count(count));
  }

  RemoteImState state_{BridgePersistedConfig{}};
};

// A latch the connectors or seams of a test wait on until the test opens it.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int inside = 0;
  int most_inside = 0;
  void pass() {
    std::unique_lock<std::mutex> lk(mu);
    ++inside;
    most_inside = std::max(most_inside, inside);
    cv.notify_all();
    cv.wait(lk, [&] { return open; });
    --inside;
    cv.notify_all();
  }
  bool wait_inside(int n, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lk(mu);
    return cv.wait_for(lk, limit, [&] { return inside >= n; });
  }
  void release() {
    std::lock_guard<std::mutex> g(mu);
    open = true;
    cv.notify_all();
  }
};

// A platform send that waits at `gate` until the test opens it.
auto dispatch_at(const std::shared_ptr<Gate>& gate) {
  return [gate](const OutboundContext&, const std::string&, const std::string&, const std::string&,
                const std::optional<std::string>&) -> Status {
    gate->pass();
    return {};
  };
}

TEST_F(BridgeTest, NoSecretsIsAnError) {
  write_channel_files(false);
  Status st = start(options());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "no enabled channel with credentials");
  EXPECT_EQ(bridge().status, "error");
  EXPECT_EQ(bridge().last_error, "no enabled channel with credentials");
  EXPECT_TRUE(bridge().config.enabled);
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
  EXPECT_EQ(bridge().status, "listening");
  ASSERT_EQ(bridge().connected_channels.size(), 1u);
  EXPECT_EQ(bridge().connected_channels[0].instanceId, "i1");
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
  state_.with_bridge([&](BridgeState& b) { stop_im_bridge(state_, b, true); });
  EXPECT_EQ(bridge().status, "stopped");
  EXPECT_FALSE(bridge().config.enabled);
  std::lock_guard<std::mutex> g(seen->mu);
  EXPECT_EQ(seen->ended, 2);
}

TEST_F(BridgeTest, StopWithStuckConnectorsTakesOneGraceAndFreesTheLock) {
  write_instances({"i1", "i2", "i3"});
  auto gate = std::make_shared<Gate>();
  auto ended = std::make_shared<std::atomic<int>>(0);
  BridgeStartOptions o = options();
  o.connector_grace = milliseconds(100);
  // Waited for per connector, these would hold the stop for three hours.
  o.connector_abort_wait = std::chrono::hours(1);
  o.connector = [gate, ended](ChannelInstanceConfig, std::string, InboundSender, std::shared_ptr<ShutdownSignal>) {
    gate->pass();  // ignores the shutdown signal
    ++*ended;
  };
  ASSERT_TRUE(start(o));
  ASSERT_TRUE(gate->wait_inside(3, std::chrono::seconds(10)));
  auto stopped = std::async(std::launch::async,
                            [this] { state_.with_bridge([&](BridgeState& b) { stop_im_bridge(state_, b, false); }); });
  const bool in_time = stopped.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  const bool lock_free = in_time && RemoteImSeam::bridge_lock_free(state_);
  EXPECT_EQ(ended->load(), 0);
  gate->release();
  stopped.wait();
  EXPECT_TRUE(in_time);
  EXPECT_TRUE(lock_free);
  EXPECT_EQ(bridge().status, "stopped");
  for (int i = 0; i < 1000 && ended->load() < 3; ++i) std::this_thread::sleep_for(milliseconds(5));
  EXPECT_EQ(ended->load(), 3);
}

// A stop while the pump's in-line reply waits on a platform that does not answer returns within the
// pump's bound, saying so; the pump is let go and ends once the reply does (waited for here: what it drops
// as it ends is written into this test's home, never the next one's).
TEST_F(BridgeTest, AStopWhileAnInLineReplyHangsReturnsWithinItsBound) {
  write_channel_files();
  auto gate = std::make_shared<Gate>();
  BridgeStartOptions o = options();
  o.seams.dispatch = dispatch_at(gate);
  ASSERT_TRUE(start(o));
  send(message("/help"));  // answered in line, on the pump's own thread
  ASSERT_TRUE(gate->wait_inside(1, std::chrono::seconds(10)));
  test::LogCapture logs;
  auto stopped = std::async(std::launch::async,
                            [this] { state_.with_bridge([&](BridgeState& b) { stop_im_bridge(state_, b, false); }); });
  const bool in_time = stopped.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  gate->release();
  stopped.wait();
  EXPECT_TRUE(in_time) << "the stop waited for a reply that never came";
  EXPECT_TRUE(logs.contains("remote_im: the message pump is still in a command; let go"));
  EXPECT_EQ(bridge().status, "stopped");
  EXPECT_TRUE(test::wait_for_threads_to_end("rim-pump")) << "the pump let go still runs after its reply";
}

TEST_F(BridgeTest, AConnectorThatThrowsIsRecordedAsFailed) {
  write_channel_files();
  BridgeStartOptions o = options();
  o.connector = [](ChannelInstanceConfig, std::string, InboundSender, std::shared_ptr<ShutdownSignal>) {
    throw std::runtime_error("boom");
  };
  test::LogCapture logs;
  ASSERT_TRUE(start(o));
  std::optional<ChannelInstanceDto> inst;
  for (int i = 0; i < 1000; ++i) {
    auto file = load_channels_file();
    if (!file.instances.empty() && file.instances[0].status == "error") {
      inst = file.instances[0];
      break;
    }
    std::this_thread::sleep_for(milliseconds(5));
  }
  ASSERT_TRUE(inst);
  EXPECT_EQ(inst->lastError, "connector failed: boom");
  EXPECT_TRUE(logs.contains("channel connector exited: connector failed: boom"));
}

TEST_F(BridgeTest, APumpKilledByAnExceptionIsRebuiltByTheWatchdog) {
  write_channel_files();
  auto thrown = std::make_shared<std::atomic<bool>>(false);
  BridgeStartOptions o = options();
  o.seams.dispatch = [thrown, record = out_.dispatch()](const OutboundContext& c, const std::string& i,
                                                        const std::string& chat, const std::string& t,
                                                        const std::optional<std::string>& r) -> Status {
    if (!thrown->exchange(true)) throw std::runtime_error("dispatch blew up");
    return record(c, i, chat, t, r);
  };
  test::LogCapture logs;
  ASSERT_TRUE(start(o));
  send(message("/help"));  // handled in line, on the pump's own thread
  const WatchdogClock clock{[] { return uint64_t{5000}; }};
  bool restarted = false;
  auto start_fn = [&](RemoteImState& s, BridgeState& b) {
    restarted = true;
    return start_im_bridge(s, b, o);
  };
  for (int i = 0; i < 500 && !restarted; ++i) {
    watchdog_tick(state_, start_fn, clock);
    if (!restarted) std::this_thread::sleep_for(milliseconds(10));
  }
  ASSERT_TRUE(restarted);
  EXPECT_TRUE(logs.contains("remote_im: message pump failed"));
  EXPECT_EQ(bridge().status, "listening");
  send_and_wait({message("/help")}, 1);
}

TEST_F(BridgeTest, AStrangerIsToldOfTheRefusalOncePerMinute) {
  write_channel_files();
  auto now = std::make_shared<std::atomic<int64_t>>(0);
  BridgeStartOptions o = options();
  o.seams.now = [now] { return RateClock::time_point(std::chrono::seconds(now->load())); };
  ASSERT_TRUE(start(o));
  // In-line commands are handled in order: the member's answer comes after the three refusals.
  const InboundMessage stranger = message("/help", "u9", "u9");
  send_and_wait({stranger, stranger, stranger, message("/help")}, 2);
  const auto refusals = [&] {
    size_t n = 0;
    for (const auto& t : out_.texts()) n += t == "You are not on the allow_from list." ? 1 : 0;
    return n;
  };
  EXPECT_EQ(refusals(), 1u);
  EXPECT_EQ(out_.sent()[0].chat, "u9");
  *now += 61;
  out_.clear();
  send_and_wait({stranger, stranger, message("/help")}, 2);
  EXPECT_EQ(refusals(), 1u);
}

TEST_F(BridgeTest, OrdinaryMessagesRunOnABoundedNumberOfThreads) {
  write_channel_files();
  auto gate = std::make_shared<Gate>();
  BridgeStartOptions o = options();
  o.seams.dispatch = dispatch_at(gate);
  ASSERT_TRUE(start(o));
  // Forty strangers, each told of the refusal once; every reply waits at the gate.
  for (int i = 0; i < 40; ++i) send(message("hi", "s" + std::to_string(i), "s" + std::to_string(i)));
  const int threads = static_cast<int>(kBridgeTaskWorkers + kBridgeReplyWorkers);
  ASSERT_TRUE(gate->wait_inside(threads, std::chrono::seconds(10)));
  EXPECT_FALSE(gate->wait_inside(threads + 1, std::chrono::seconds(1)));
  gate->release();
  std::lock_guard<std::mutex> g(gate->mu);
  EXPECT_EQ(gate->most_inside, threads);
}

TEST_F(BridgeTest, OrdinaryTurnEndToEnd) {
  write_channel_files();
  const std::string answer(3501, 'a');
  auto fake = test::install_fake_cli(
      Json{{"cli",
            {{"-p hello --output-format streaming-json",
              {{"stdout",
                Json{{"type", "text"}, {"data", answer}}.dump() + "\n" + Json{{"session_id", "agent-7"}}.dump() + "\n" +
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
  shutdown_im_bridge_for_exit(state_);
  // The turn notices its killed agent and still replies its failure.
  ASSERT_TRUE(out_.wait_count(2));
  EXPECT_NE(::kill(pid, 0), 0);
  EXPECT_EQ(bridge().status, "stopped");
}

TEST_F(BridgeTest, ARedeliveryAfterAReloadAStopAndStartOrAnAppRestartRunsOnce) {
  write_channel_files();
  // Every run of the connector gets the platform's update again, as a platform redelivers what it
  // thinks unanswered, and then a new one of its own.
  auto runs = std::make_shared<std::atomic<int>>(0);
  BridgeStartOptions o = options();
  o.connector = [runs](ChannelInstanceConfig c, std::string, InboundSender in, std::shared_ptr<ShutdownSignal> sd) {
    const int run = ++*runs;
    InboundMessage m{"telegram", c.id, "m1", "u1", "p2p", "u1", "/whoami", true};
    if (in.first_delivery(c.id, "update-1")) (void)in.send(m);
    m.text = "/help";
    if (in.first_delivery(c.id, "update-" + std::to_string(run + 1))) (void)in.send(m);
    sd->wait_for(std::chrono::hours(1));
  };
  const auto count_whoami = [&] {
    size_t n = 0;
    for (const auto& t : out_.texts()) n += t.starts_with("**身份**") ? 1 : 0;
    return n;
  };
  ASSERT_TRUE(start(o));
  ASSERT_TRUE(out_.wait_count(2));
  // A reload is a start while the bridge runs.
  ASSERT_TRUE(start(o));
  ASSERT_TRUE(out_.wait_count(3));
  state_.with_bridge([&](BridgeState& b) { stop_im_bridge(state_, b, true); });
  ASSERT_TRUE(start(o));
  ASSERT_TRUE(out_.wait_count(4));
  // The next start of the app reads what this one kept.
  state_.with_bridge([&](BridgeState& b) { stop_im_bridge(state_, b, false); });
  reload_delivery_memory();
  ASSERT_TRUE(start(o));
  ASSERT_TRUE(out_.wait_count(5));
  EXPECT_EQ(runs->load(), 4);
  EXPECT_EQ(count_whoami(), 1u);
  EXPECT_EQ(out_.texts().size(), 5u);
}

// The agent runs the fake CLI recorded, oldest first: each run's prompt and pid.
std::vector<std::pair<std::string, int>> agent_runs(const test::FakeAgent& fake) {
  std::vector<std::pair<std::string, int>> runs;
  std::ifstream in(fake.record_path());
  for (std::string line; std::getline(in, line);) {
    const Json r = Json::parse(line, nullptr, false);
    if (!r.is_object() || !r.contains("argv") || r["argv"].size() < 2 || r["argv"][0] != "-p") continue;
    runs.emplace_back(r["argv"][1].get<std::string>(), r["pid"].get<int>());
  }
  return runs;
}

size_t runs_starting(const std::vector<std::pair<std::string, int>>& runs, std::string_view prefix) {
  return static_cast<size_t>(
      std::count_if(runs.begin(), runs.end(), [&](const auto& r) { return r.first.starts_with(prefix); }));
}

// The stopped chat's first message holds its turn; the others it had queued behind it are each answered.
TEST_F(BridgeTest, TwoFloodingChatsHoldTwoWorkersWhileAThirdChatAndStopAreAnsweredAtOnce) {
  write_channel_files();
  auto fake = test::install_fake_cli(Json{{"cli",
                                           {{"-p hold-a*", {{"hang", true}}},
                                            {"-p a-*", {{"stdout", "a is done\n"}}},
                                            {"-p b-*", {{"hang", true}}},
                                            {"-p c-1 *", {{"stdout", "c is done\n"}}}}}});
  BridgeStartOptions o = options();
  // One instant for the whole burst: the refusals come from the buckets alone.
  o.seams.now = [] { return RateClock::time_point(std::chrono::hours(1)); };
  ASSERT_TRUE(start(o));
  for (int i = 0; i < 150; ++i) {
    send(message(i == 0 ? "hold-a" : "a-" + std::to_string(i), "ca", "u1"));
    send(message("b-" + std::to_string(i), "cb", "u2"));
  }
  send(message("c-1", "cc", "u1"));
  const auto texts_to = [&](const std::string& chat, std::string_view prefix) {
    size_t n = 0;
    for (const auto& t : out_.sent()) n += t.chat == chat && t.text.starts_with(prefix) ? 1 : 0;
    return n;
  };
  const auto wait_for = [&](const std::function<bool()>& done) {
    for (int i = 0; i < 2000 && !done(); ++i) std::this_thread::sleep_for(milliseconds(5));
    return done();
  };
  // The third chat's turn runs beside the two busy ones and is answered.
  EXPECT_TRUE(wait_for([&] { return texts_to("cc", "c is done") == 1; }));
  // Each flooding chat got its eight turns' worth; every other message was refused on arrival.
  EXPECT_TRUE(wait_for([&] { return texts_to("ca", "Rate limited") == 142 && texts_to("cb", "Rate limited") == 142; }))
      << texts_to("ca", "Rate limited") << " " << texts_to("cb", "Rate limited");
  // Both flooding chats' first turns have begun before the stop, however busy the machine is.
  ASSERT_TRUE(wait_for([&] {
    const auto started = agent_runs(*fake);
    return runs_starting(started, "hold-a") == 1 && runs_starting(started, "b-") == 1;
  }));
  EXPECT_EQ(runs_starting(agent_runs(*fake), "a-"), 0u) << "a turn queued behind the running one began";
  int first_a = 0;
  for (const auto& [prompt, pid] : agent_runs(*fake))
    if (prompt.starts_with("hold-a")) first_a = pid;
  // /stop is handled at once and stops the chat's running turn; the seven turns queued behind it each
  // run and are answered, one after the other.
  send(message("/stop", "ca", "u1"));
  EXPECT_TRUE(wait_for([&] { return texts_to("ca", "Stop signal sent (best-effort).") == 1; }));
  EXPECT_TRUE(wait_for([&] { return texts_to("ca", "Error: remote turn stopped") == 1; }));
  EXPECT_TRUE(wait_for([&] { return texts_to("ca", "a is done") == 7; })) << texts_to("ca", "a is done");
  EXPECT_TRUE(wait_for([&] { return ::kill(first_a, 0) != 0; }));
  std::this_thread::sleep_for(milliseconds(300));  // a window in which a second word would go out
  const auto runs = agent_runs(*fake);
  EXPECT_EQ(runs_starting(runs, "hold-a"), 1u);
  EXPECT_EQ(runs_starting(runs, "a-"), 7u);
  EXPECT_EQ(texts_to("ca", "Working…"), 8u);
  // Every message of the chat has its answer or its word, once: 142 refusals, the stopped turn's notice,
  // seven answers and the stop's own reply.
  EXPECT_EQ(texts_to("ca", ""), 142u + 1 + 7 + 1 + texts_to("ca", "Working…"));
  EXPECT_EQ(runs_starting(runs, "b-"), 1u);
  EXPECT_EQ(texts_to("cb", "Working…"), 1u);
}

// More messages than the bridge can queue: every chat hears back whatever the machine's speed, and a quiet
// chat's first message after the flood is answered too, although turns fill every queue.
TEST_F(BridgeTest, AFloodThatFillsEveryQueueLeavesNoChatWithoutAReply) {
  write_channel_files();
  auto fake = test::install_fake_cli(Json{{"cli", {{"-p *", {{"hang", true}}}}}});
  BridgeStartOptions o = options();
  o.seams.now = [] { return RateClock::time_point(std::chrono::hours(1)); };
  ASSERT_TRUE(start(o));
  constexpr int kChats = 40;
  constexpr int kEach = 12;
  for (int i = 0; i < kEach; ++i) {
    for (int c = 0; c < kChats; ++c) send(message("m-" + std::to_string(i), "c" + std::to_string(c), "u1"));
  }
  send(message("quiet", "quiet", "u1"));
  const auto wait_for = [&](const std::function<bool()>& done) {
    for (int i = 0; i < 4000 && !done(); ++i) std::this_thread::sleep_for(milliseconds(5));
    return done();
  };
  const auto heard = [&] {
    std::set<std::string> chats;
    for (const auto& t : out_.sent()) chats.insert(t.chat);
    return chats;
  };
  EXPECT_TRUE(wait_for([&] { return heard().size() == kChats + 1; })) << heard().size() << " chats heard back";
  EXPECT_TRUE(heard().contains("quiet"));
  // Each message past the bridge's allowance hears its own refusal.
  const auto count = [&](std::string_view prefix) {
    size_t n = 0;
    for (const auto& t : out_.sent()) n += t.text.starts_with(prefix) ? 1 : 0;
    return n;
  };
  const size_t refused = kChats * kEach + 1 - static_cast<size_t>(kBridgeTurnCapacity);
  EXPECT_TRUE(wait_for([&] { return count("Rate limited") == refused; })) << count("Rate limited");
}

TEST_F(BridgeTest, AStopEndsTheQueuedAndRunningTurnsAndNothingFollowsIt) {
  write_channel_files();
  auto fake = test::install_fake_cli(Json{{"cli", {{"-p *", {{"hang", true}}}}}});
  auto gate = std::make_shared<Gate>();
  auto stop_returned = std::make_shared<std::atomic<bool>>(false);
  auto after_stop = std::make_shared<std::atomic<int>>(0);
  BridgeStartOptions o = options();
  o.seams.dispatch = [=, record = out_.dispatch()](const OutboundContext& c, const std::string& i,
                                                   const std::string& chat, const std::string& t,
                                                   const std::optional<std::string>& r) -> Status {
    if (*stop_returned) ++*after_stop;
    if (t == "Working…") gate->pass();  // the first turn is held before its agent starts
    return record(c, i, chat, t, r);
  };
  ASSERT_TRUE(start(o));
  for (int i = 0; i < 4; ++i) send(message("job-" + std::to_string(i)));
  ASSERT_TRUE(gate->wait_inside(1, std::chrono::seconds(10)));
  auto stopped = std::async(std::launch::async,
                            [this] { state_.with_bridge([&](BridgeState& b) { stop_im_bridge(state_, b, true); }); });
  // The stop waits for the turn it stopped.
  EXPECT_EQ(stopped.wait_for(milliseconds(200)), std::future_status::timeout);
  gate->release();
  ASSERT_EQ(stopped.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  *stop_returned = true;
  const size_t sent_at_stop = out_.sent().size();
  std::this_thread::sleep_for(milliseconds(300));  // a window in which nothing may happen
  EXPECT_EQ(after_stop->load(), 0);
  EXPECT_EQ(out_.sent().size(), sent_at_stop);
  // The held turn never started its agent, and the three queued ones got no turn.
  EXPECT_TRUE(agent_runs(*fake).empty());
  size_t working = 0;
  for (const auto& t : out_.texts()) working += t == "Working…" ? 1 : 0;
  EXPECT_EQ(working, 1u);
}

// The queued turns a stop drops are each refused to their chat, in the bridge's reply language, before
// the stop returns; the turn it stopped while held gets no refusal of its own.
TEST_F(BridgeTest, AStopRefusesEachQueuedTurnInTheRepliesLanguageBeforeItReturns) {
  write_channel_files();
  auto fake = test::install_fake_cli(Json{{"cli", {{"-p *", {{"hang", true}}}}}});
  auto gate = std::make_shared<Gate>();
  BridgeStartOptions o = options();
  o.reply_language = "en";
  o.seams.dispatch = [=, record = out_.dispatch()](const OutboundContext& c, const std::string& i,
                                                   const std::string& chat, const std::string& t,
                                                   const std::optional<std::string>& r) -> Status {
    if (t == "Working…") gate->pass();
    return record(c, i, chat, t, r);
  };
  ASSERT_TRUE(start(o));
  for (int i = 0; i < 4; ++i) send(message("job-" + std::to_string(i)));
  ASSERT_TRUE(gate->wait_inside(1, std::chrono::seconds(10)));
  auto stopped = std::async(std::launch::async,
                            [this] { state_.with_bridge([&](BridgeState& b) { stop_im_bridge(state_, b, true); }); });
  gate->release();
  ASSERT_EQ(stopped.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  size_t refused = 0;
  for (const auto& t : out_.texts()) refused += t == "The bridge was stopped; this message was not taken." ? 1 : 0;
  EXPECT_EQ(refused, 3u);
}

// A reload (a start while the bridge runs) lets a chat's running turn go on to its answer, and the chat's
// next turn in the new run begins only once it has ended; a stop ends the turns of both runs.
TEST_F(BridgeTest, AReloadLetsARunningTurnAnswerAndAChatsTurnsNeverOverlap) {
  write_channel_files();
  auto fake = test::install_fake_cli(
      Json{{"cli", {{"-p second*", {{"stdout", "second is done\n"}}}, {"-p *", {{"hang", true}}}}}});
  ASSERT_TRUE(start(options()));
  send(message("first"));
  const auto wait_runs = [&](size_t n) {
    for (int i = 0; i < 2000 && agent_runs(*fake).size() < n; ++i) std::this_thread::sleep_for(milliseconds(5));
    return agent_runs(*fake).size() >= n;
  };
  ASSERT_TRUE(wait_runs(1));
  const int first = agent_runs(*fake)[0].second;
  ASSERT_TRUE(start(options()));
  EXPECT_EQ(::kill(first, 0), 0) << "the reload ended the running turn";
  send(message("second"));
  std::this_thread::sleep_for(milliseconds(300));
  EXPECT_EQ(agent_runs(*fake).size(), 1u) << "the chat's next turn began while its turn of the run before ran";
  EXPECT_EQ(::kill(first, 0), 0);
  // The chat's /stop in the new run stops the turn the reload let run; the one it queued since then has
  // its turn once that one has ended.
  send(message("/stop"));
  const auto told = [&](const std::string& text) {
    const auto texts = out_.texts();
    return std::find(texts.begin(), texts.end(), text) != texts.end();
  };
  for (int i = 0; i < 2000 && !told("Stop signal sent (best-effort)."); ++i)
    std::this_thread::sleep_for(milliseconds(5));
  EXPECT_TRUE(told("Stop signal sent (best-effort)."));
  for (int i = 0; i < 400 && ::kill(first, 0) == 0; ++i) std::this_thread::sleep_for(milliseconds(5));
  EXPECT_NE(::kill(first, 0), 0);
  ASSERT_TRUE(wait_runs(2));
  EXPECT_EQ(agent_runs(*fake)[1].first.substr(0, 6), "second");
  for (int i = 0; i < 2000 && !told("second is done"); ++i) std::this_thread::sleep_for(milliseconds(5));
  EXPECT_TRUE(told("second is done"));
  send(message("again"));
  ASSERT_TRUE(wait_runs(3));
  EXPECT_EQ(agent_runs(*fake)[2].first.substr(0, 5), "again");
  const int second = agent_runs(*fake)[2].second;
  EXPECT_EQ(::kill(second, 0), 0);
  send(message("third", "other", "u2"));
  ASSERT_TRUE(wait_runs(4));
  const int third = agent_runs(*fake)[3].second;
  // A reload while the second runs, then a stop: the stop ends the turns the reload let run.
  ASSERT_TRUE(start(options()));
  EXPECT_EQ(::kill(second, 0), 0);
  state_.with_bridge([&](BridgeState& b) { stop_im_bridge(state_, b, false); });
  for (const int pid : {second, third}) {
    for (int i = 0; i < 400 && ::kill(pid, 0) == 0; ++i) std::this_thread::sleep_for(milliseconds(5));
    EXPECT_NE(::kill(pid, 0), 0) << pid;
  }
}

// Whether `done` holds within `limit`, asked every 10 ms.
bool holds_within(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(milliseconds(10));
  }
  return true;
}

// The turns a chat queued before a reload are handed to the new run in their order and each runs once
// its chat's turn of the run before has ended; none is dropped.
TEST_F(BridgeTest, AReloadHandsTheQueuedTurnsToTheNewRunInOrder) {
  instance_.acl = Json{{"allowFrom", "*"}};
  write_channel_files();
  // Each turn takes most of a second, then answers.
  auto fake =
      test::install_fake_cli(Json{{"cli",
                                   {{"-p *",
                                     {{"write", {{"in_cwd", ".turn-pause"}, {"delay_ms", 800}, {"text", ""}}},
                                      {"stdout", Json{{"type", "text"}, {"data", "turn answered"}}.dump() + "\n"}}}}}});
  ASSERT_TRUE(start(options()));
  const std::vector<std::string> chats = {"c0", "c1", "c2"};
  for (int i = 0; i < 4; ++i) {
    for (const auto& c : chats) send(message(c + "-" + std::to_string(i), c, c));
  }
  ASSERT_TRUE(holds_within([&] { return agent_runs(*fake).size() >= 3; }, std::chrono::seconds(30)));
  ASSERT_TRUE(start(options()));
  const auto answered = [&] {
    const auto texts = out_.texts();
    return static_cast<size_t>(std::count(texts.begin(), texts.end(), "turn answered"));
  };
  EXPECT_TRUE(holds_within([&] { return answered() >= 12; }, std::chrono::seconds(60))) << answered();
  const auto runs = agent_runs(*fake);
  for (const auto& c : chats) {
    std::vector<std::string> order;
    for (const auto& r : runs) {
      if (r.first.starts_with(c + "-")) order.push_back(r.first.substr(0, c.size() + 2));
    }
    EXPECT_EQ(order, (std::vector<std::string>{c + "-0", c + "-1", c + "-2", c + "-3"}));
  }
}

// A turn that waits after a reload for its chat's turn of the run before holds no worker: with every
// worker's chat busy across the reload, a quiet chat's turn still begins at once.
TEST_F(BridgeTest, AQuietChatIsServedAtOnceAfterAReloadWhileEveryOtherChatWaitsForItsTurn) {
  instance_.acl = Json{{"allowFrom", "*"}};
  write_channel_files();
  auto fake = test::install_fake_cli(Json{{"cli", {{"-p *", {{"hang", true}}}}}});
  ASSERT_TRUE(start(options()));
  for (size_t i = 0; i < kBridgeTaskWorkers; ++i) {
    const std::string c = "busy" + std::to_string(i);
    send(message(c + " first", c, c));
  }
  ASSERT_TRUE(holds_within([&] { return agent_runs(*fake).size() >= kBridgeTaskWorkers; }, std::chrono::seconds(30)));
  ASSERT_TRUE(start(options()));
  for (size_t i = 0; i < kBridgeTaskWorkers; ++i) {
    const std::string c = "busy" + std::to_string(i);
    send(message(c + " second", c, c));
  }
  send(message("quiet one", "quiet", "quiet"));
  EXPECT_TRUE(holds_within([&] { return runs_starting(agent_runs(*fake), "quiet") == 1; }, std::chrono::seconds(10)));
  EXPECT_EQ(runs_starting(agent_runs(*fake), "busy"), kBridgeTaskWorkers);
}

TEST(WatchdogBackoff, DoublesUpToSixtySeconds) {
  std::vector<uint64_t> waits;
  for (uint32_t a : {0u, 1u, 2u, 3u, 4u, 5u, 9u, UINT32_MAX}) waits.push_back(watchdog_backoff_secs(a));
  EXPECT_EQ(waits, (std::vector<uint64_t>{2, 4, 8, 16, 32, 60, 60, 60}));
}

TEST(BridgeWatchdog, GoesWithItsState) {
  auto state = std::make_shared<RemoteImState>(BridgePersistedConfig{});
  auto sentinel = std::make_shared<int>(0);
  std::weak_ptr<int> start_alive = sentinel;
  remote_im_bridge_watchdog(state, [sentinel](RemoteImState&, BridgeState&) -> Status { return {}; });
  sentinel.reset();
  EXPECT_FALSE(start_alive.expired());
  state.reset();
  EXPECT_TRUE(start_alive.expired());  // nothing of the watchdog outlives the state
}

TEST_F(BridgeTest, WatchdogSpacesFailedRestarts) {
  write_channel_files(false);  // ready in channels.json, but without secrets every start fails
  set_enabled(true);
  BRIDGE_RESTART_ATTEMPT = 0;
  BRIDGE_NEXT_RETRY_AT = 0;
  uint64_t now = 1000;
  const WatchdogClock clock{[&] { return now; }};
  std::vector<uint64_t> attempts;
  auto start_fn = [&](RemoteImState& s, BridgeState& b) {
    attempts.push_back(now);
    return start_im_bridge(s, b, options());
  };
  for (int tick = 0; tick < 14; ++tick, now += 15) watchdog_tick(state_, start_fn, clock);
  std::vector<uint64_t> spacing;
  for (size_t i = 1; i < attempts.size(); ++i) spacing.push_back(attempts[i] - attempts[i - 1]);
  EXPECT_EQ(spacing, (std::vector<uint64_t>{15, 15, 15, 30, 45, 60}));
  EXPECT_EQ(BRIDGE_RESTART_ATTEMPT.load(), 7u);
  EXPECT_EQ(bridge().status, "degraded");
  EXPECT_EQ(bridge().last_error, "no enabled channel with credentials");
  // A switched-off bridge is left alone.
  set_enabled(false);
  now += 600;
  watchdog_tick(state_, start_fn, clock);
  EXPECT_EQ(attempts.size(), 7u);
}

// A reload and the watchdog's restart of a pump that died each start a new run of the Telegram
// connector: a message a chat sent while the bridge restarted (Telegram still had it queued when the new
// run made its first call) is answered; only the first start dropped what was queued before it.
TEST_F(BridgeTest, AReloadAndAPumpRestartAnswerWhatTelegramQueuedWhileTheBridgeRestarted) {
  test::FakePlatform platform;
  platform.reply("POST", "/setMyCommands", {test::CannedReply{200, R"({"ok":true})"}});
  const auto tg = test::TelegramQueue::serve(platform);
  write_instances({"tg1"});
  BridgeStartOptions o = options();
  o.connector = start_im_channels;
  tg->post("/help", "u1");
  ASSERT_TRUE(start(o));
  ASSERT_TRUE(platform.wait_for_requests("/getUpdates", 1));
  tg->post("/whoami", "u1");
  ASSERT_TRUE(out_.wait_count(1));
  tg->queue_at_next_delete_webhook("/whoami", "u1");
  ASSERT_TRUE(start(o));
  EXPECT_TRUE(out_.wait_count(2)) << "the reload dropped what Telegram queued meanwhile";
  tg->queue_at_next_delete_webhook("/whoami", "u1");
  running_bridge().queue->close_receiver();  // the pump ends as if it had died
  const WatchdogClock clock{[] { return uint64_t{5000}; }};
  bool restarted = false;
  for (int i = 0; i < 500 && !restarted; ++i) {
    watchdog_tick(
        state_, [&](RemoteImState& s, BridgeState& b) { return restarted = true, start_im_bridge(s, b, o); }, clock);
    if (!restarted) std::this_thread::sleep_for(milliseconds(10));
  }
  ASSERT_TRUE(restarted);
  EXPECT_TRUE(out_.wait_count(3)) << "the pump's restart dropped what Telegram queued meanwhile";
  std::this_thread::sleep_for(milliseconds(300));
  const auto texts = out_.texts();
  EXPECT_EQ(texts.size(), 3u);
  EXPECT_EQ(std::count(texts.begin(), texts.end(), help_text("en")), 0) << "what was queued before the start ran";
}

// A user's stop while the Telegram connector waits for room in the bridge's full queue: the connector
// still notes where it stopped after the stop began, and the next start drops what Telegram queued all
// the same (the stop forgot the position, and the run it let go carries none).
TEST_F(BridgeTest, TheStartAfterAUsersStopDropsWhatTelegramQueuedEvenWhenTheStoppedRunNotedAPositionLate) {
  test::FakePlatform platform;
  platform.reply("POST", "/setMyCommands", {test::CannedReply{200, R"({"ok":true})"}});
  const auto tg = test::TelegramQueue::serve(platform);
  write_instances({"tg1"});
  auto gate = std::make_shared<Gate>();
  BridgeStartOptions o = options();
  o.connector = start_im_channels;
  o.seams.dispatch = dispatch_at(gate);
  ASSERT_TRUE(start(o));
  ASSERT_TRUE(platform.wait_for_requests("/getUpdates", 1));
  // The pump is held in its first in-line reply; the connector fills the queue behind it and waits.
  for (size_t i = 0; i < kInboundQueueCapacity + 8; ++i) tg->post("/help", "u1");
  ASSERT_TRUE(gate->wait_inside(1, std::chrono::seconds(10)));
  const auto queue = running_bridge().queue;
  for (int i = 0; i < 1000 && queue->size() < kInboundQueueCapacity; ++i) std::this_thread::sleep_for(milliseconds(10));
  ASSERT_EQ(queue->size(), kInboundQueueCapacity) << "the connector never filled the bridge's queue";
  std::this_thread::sleep_for(milliseconds(100));  // the connector is in its wait for room
  auto stopped = std::async(std::launch::async,
                            [this] { state_.with_bridge([&](BridgeState& b) { stop_im_bridge(state_, b, true); }); });
  std::this_thread::sleep_for(milliseconds(500));  // the queue closed, the connector noted its offset
  gate->release();
  stopped.wait();
  tg->post("/whoami", "u1");
  const size_t deletes = platform.requests("/deleteWebhook").size();
  ASSERT_TRUE(start(o));
  ASSERT_TRUE(platform.wait_for_requests("/deleteWebhook", deletes + 1));
  const Json body = Json::parse(platform.requests("/deleteWebhook").back().body, nullptr, false);
  EXPECT_EQ(body.value("drop_pending_updates", false), true) << body.dump();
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
  const WatchdogClock clock{[] { return uint64_t{5000}; }};
  bool restarted = false;
  std::optional<std::string> error_at_restart;
  int ended_at_restart = -1;
  auto start_fn = [&](RemoteImState& s, BridgeState& b) {
    restarted = true;
    error_at_restart = b.last_error;
    ended_at_restart = ended->load();
    return start_im_bridge(s, b, o);
  };
  for (int i = 0; i < 500 && !restarted; ++i) {
    watchdog_tick(state_, start_fn, clock);
    if (!restarted) std::this_thread::sleep_for(milliseconds(10));
  }
  ASSERT_TRUE(restarted);
  EXPECT_EQ(error_at_restart, "bridge connectors exited unexpectedly");
  EXPECT_EQ(ended_at_restart, 1);
  EXPECT_EQ(bridge().status, "listening");
  EXPECT_TRUE(state_.running());
}

}  // namespace
}  // namespace morvet
