// The remote IM bridge of the built workbench: a signed LINE call replayed after the app was killed and
// started again runs the agent once.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "automations/store.hpp"
#include "core/base64.hpp"
#include "core/ids.hpp"
#include "core/json.hpp"
#include "remote_im/channels/fake_platform.hpp"
#include "remote_im/channels/fake_telegram.hpp"
#include "remote_im/channels/raw_http_client.hpp"
#include "shell/real_binary.hpp"
#include "stores/message_journal.hpp"
#include "stores/sessions_index.hpp"
#include "support/fake_agent.hpp"
#include "support/probes.hpp"
#include "support/reserved_port.hpp"
#include "support/temp_home.hpp"

namespace morvet {
namespace {

using namespace std::chrono_literals;

constexpr const char* kBridgeLineSecret = "line-secret-of-the-binary-test";

std::string bridge_line_sign(const std::string& body) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), kBridgeLineSecret, static_cast<int>(std::strlen(kBridgeLineSecret)),
       reinterpret_cast<const unsigned char*>(body.data()), body.size(), mac, &len);
  return base64_encode(std::string_view(reinterpret_cast<const char*>(mac), len));
}

// The headless turns the fake agent CLI recorded whose prompt starts with `prefix`: their pids, oldest
// first.
std::vector<int> bridge_agent_pids(const test::FakeAgent& fake, std::string_view prefix = "") {
  std::vector<int> pids;
  std::ifstream in(fake.record_path());
  for (std::string line; std::getline(in, line);) {
    const Json r = Json::parse(line, nullptr, false);
    if (!r.is_object() || !r.contains("argv") || r["argv"].size() < 2 || r["argv"][0] != "-p") continue;
    if (r["argv"][1].get<std::string>().starts_with(prefix)) pids.push_back(r["pid"].get<int>());
  }
  return pids;
}

// The replies LINE was asked to push to `user` whose text contains `needle`.
size_t bridge_line_pushes(const test::FakePlatform& line, const std::string& user, std::string_view needle) {
  size_t n = 0;
  for (const auto& r : line.requests("/v2/bot/message/push")) {
    const Json body = Json::parse(r.body, nullptr, false);
    if (!body.is_object() || body.value("to", "") != user || !body.contains("messages")) continue;
    for (const auto& m : body["messages"]) n += m.value("text", "").find(needle) != std::string::npos ? 1 : 0;
  }
  return n;
}

// A home with a trusted project, the fake agent CLI and a LINE instance on a reserved loopback port whose
// replies go to a fake LINE API on loopback.
class RemoteBridgeBinary : public test::RealBinary {
 protected:
  void configure(const Json& agent_scenario, const std::string& allow_from = "U1") {
    const auto project = home_.root() / "alpha";
    std::filesystem::create_directories(project);
    std::filesystem::create_directories(home_.app_home() / "remote");
    test::write_file(
        home_.app_home() / "projects.json",
        Json::array({Json{{"id", "p1"}, {"name", "Alpha"}, {"path", project.string()}, {"trusted", true}}}).dump());
    fake_ = test::install_fake_cli(agent_scenario);
    line_.reply("POST", "/v2/bot/message", {test::CannedReply{200, "{}"}});
    write_instance("ln1", "line", {{"port", std::to_string(port_)}}, allow_from,
                   {{"channel_secret", kBridgeLineSecret}, {"channel_access_token", "tok"}});
  }
  // channels.json and channel-secrets.json with the one instance `id` of `channel`.
  void write_instance(const std::string& id, const std::string& channel, const Json& options,
                      const std::string& allow_from, const Json& secrets) {
    const Json instance{{"id", id},
                        {"channel", channel},
                        {"name", channel},
                        {"enabled", true},
                        {"hasCredentials", true},
                        {"options", options},
                        {"acl", {{"allowFrom", allow_from}}},
                        {"projectScope", Json::object()},
                        {"presenter", "auto"},
                        {"status", "configured"}};
    test::write_file(home_.app_home() / "remote" / "channels.json",
                     Json{{"instances", Json::array({instance})}}.dump());
    test::write_file(home_.app_home() / "remote" / "channel-secrets.json", Json{{id, secrets}}.dump());
  }
  // A signed call with one text message event of `user`.
  std::string line_call(const std::string& text, const std::string& event_id, const std::string& user = "U1") const {
    const auto now_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    const std::string body = Json{{"events", Json::array({{{"type", "message"},
                                                           {"webhookEventId", event_id},
                                                           {"timestamp", now_ms},
                                                           {"replyToken", "r1"},
                                                           {"source", {{"userId", user}}},
                                                           {"message", {{"type", "text"}, {"text", text}}}}})}}
                                 .dump();
    return test::raw_http_request("POST", "/line/callback", {"x-line-signature: " + bridge_line_sign(body)}, body);
  }
  std::string post(const std::string& call) const {
    return test::raw_http_exchange(static_cast<unsigned short>(port_), {call});
  }
  // As `configure`, with a Telegram bot instead, whose updates wait on `telegram_` and whose chats the
  // senders of `allow_from` are.
  void configure_telegram(const Json& agent_scenario, const std::string& allow_from = "U1") {
    configure(agent_scenario, allow_from);
    telegram_ = test::TelegramQueue::serve(line_);
    line_.reply("POST", "/setMyCommands", {test::CannedReply{200, R"({"ok":true})"}});
    line_.reply("POST", "/sendMessage", {test::CannedReply{200, R"({"ok":true,"result":{"message_id":1}})"}});
    write_instance("tg1", "telegram", Json::object(), allow_from, {{"bot_token", "123:tg-token-of-the-binary-test"}});
  }
  // A run of the bot's connector has begun polling: its `deleteWebhook` number `runs` was made and a
  // poll came after it.
  bool wait_telegram_run(size_t runs) const {
    return test::wait_for(
        [&] {
          const auto calls = line_.requests("/bot");
          size_t deletes = 0;
          bool polled = false;
          for (const auto& r : calls) {
            if (r.target.find("/deleteWebhook") != std::string::npos) ++deletes, polled = false;
            else if (deletes == runs && r.target.find("/getUpdates") != std::string::npos) polled = true;
          }
          return deletes == runs && polled;
        },
        30s);
  }
  // The texts Telegram was asked to send to chat `chat` that contain `needle`.
  size_t telegram_sends(const std::string& chat, std::string_view needle) const {
    size_t n = 0;
    for (const auto& r : line_.requests("/sendMessage")) {
      const Json body = Json::parse(r.body, nullptr, false);
      if (!body.is_object() || body.value("chat_id", "") != chat) continue;
      n += body.value("text", "").find(needle) != std::string::npos ? 1 : 0;
    }
    return n;
  }

  // The bridge starts by itself a moment after the app is up.
  bool wait_listening() const {
    return test::wait_for([&] { return test::raw_http_exchange(static_cast<unsigned short>(port_), {}).empty(); }, 30s);
  }

  // LINE's API, where the replies go (and Telegram's, for a Telegram bot).
  test::FakePlatform line_;
  std::shared_ptr<test::TelegramQueue> telegram_;
  std::unique_ptr<test::FakeAgent> fake_;
  // The webhook's port, held for this test so no other test's listener takes it while the app is down.
  test::ReservedPort port_hold_;
  const int port_ = port_hold_.number();
  const std::string ok_ = "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nOK";
};

TEST_F(RemoteBridgeBinary, ASignedLineCallReplayedAfterTheAppWasKilledAndStartedAgainRunsTheAgentOnce) {
  configure(Json{{"cli", {{"-p *", {{"stdout", "done\n"}}}}}});
  const std::string call = line_call("ship it", "01HBINARY");
  for (int run = 0; run < 2; ++run) {
    test::Proc app = test::launch(home_, {"--start-in-tray"}, err_);
    ASSERT_TRUE(wait_listening());
    ASSERT_EQ(post(call), ok_);
    // After the restart the call is answered and dropped as seen before, or (the fault) runs again.
    const auto done = [&] {
      if (run == 0) return bridge_agent_pids(*fake_).size() == 1;
      return test::read_file(err_).find("line: a signed call seen before was dropped") != std::string::npos ||
             bridge_agent_pids(*fake_).size() > 1;
    };
    ASSERT_TRUE(test::wait_for(done, 30s));
    // The Proc's end kills the app (SIGKILL): nothing is flushed on the way out.
  }
  EXPECT_EQ(bridge_agent_pids(*fake_).size(), 1u);
}

TEST_F(RemoteBridgeBinary, ABridgeStopEndsTheRunningTurnAndNoQueuedOneStartsAfterIt) {
  configure(Json{{"cli", {{"-p *", {{"hang", true}}}}}});
  test::Proc app = test::launch(home_, {"--start-in-tray"}, err_);
  ASSERT_TRUE(wait_listening());
  for (int i = 0; i < 3; ++i) ASSERT_EQ(post(line_call("job " + std::to_string(i), "01HJOB" + std::to_string(i))), ok_);
  ASSERT_TRUE(test::wait_for([&] { return bridge_agent_pids(*fake_).size() == 1; }, 30s));
  const int running = bridge_agent_pids(*fake_)[0];
  test::KeyedClient client(sock_, key());
  ASSERT_TRUE(client.connected());
  (void)client.result("remote_im_bridge_stop");
  // The stop returned after the turn it stopped had ended; the two queued ones got none.
  EXPECT_NE(::kill(running, 0), 0);
  std::this_thread::sleep_for(1s);  // a window in which nothing may start
  EXPECT_EQ(bridge_agent_pids(*fake_).size(), 1u);
}

// Floods of whole heads and of half-sent heads at the app's LINE receiver, 200 a second, each held under
// a second: genuine signed calls beside them, their body a moment after their head, are answered and
// run, and the app answers its commands meanwhile.
TEST_F(RemoteBridgeBinary, FloodsAtTheLineReceiverLeaveCallsAndTheAppsCommandsAnswered) {
  configure(Json{{"cli", {{"-p *", {{"stdout", "done\n"}}}}}}, "U1,U2,U3,U4,U5");
  test::Proc app = test::launch(home_, {"--start-in-tray"}, err_);
  ASSERT_TRUE(wait_listening());
  test::KeyedClient client(sock_, key());
  const auto port = static_cast<unsigned short>(port_);
  const std::string head = "POST /line/callback HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 60000\r\n\r\n";
  int n = 0;
  size_t answered = 0, commands = 0;
  for (const std::string& first : {head, head.substr(0, 52)}) {
    test::HeldFlood flood(port, {first, 200, 900ms});
    std::this_thread::sleep_for(1s);
    for (int i = 0; i < 5; ++i, ++n) {
      const std::string call =
          line_call("q-" + std::to_string(n), "01HQ" + std::to_string(n), "U" + std::to_string(1 + n % 5));
      const size_t cut = call.find("\r\n\r\n") + 4;
      answered += test::raw_http_exchange(port, {call.substr(0, cut), call.substr(cut)}, false, 150ms) == ok_ ? 1 : 0;
      const Json status = client.call("remote_im_bridge_status", Json::object(), 5s);
      commands += status.is_object() && status.contains("result") ? 1 : 0;
    }
  }
  EXPECT_GE(answered, 9u);
  EXPECT_EQ(commands, 10u);
  const auto done = [&] {
    size_t d = 0;
    for (int u = 1; u <= 5; ++u) d += bridge_line_pushes(line_, "U" + std::to_string(u), "done");
    return d;
  };
  EXPECT_TRUE(test::wait_for([&] { return done() >= answered; }, 60s)) << done() << " of " << answered;
  (void)client.result("remote_im_bridge_stop");
}

// Two chats flood, a third sends one message: it is answered at once. The first chat's /stop ends its
// running turn, and every message of that chat has its answer or its word, once: the messages it had
// queued behind the stopped turn each have their turn.
TEST_F(RemoteBridgeBinary, TwoFloodingChatsLeaveAThirdChatAndStopAnsweredAtOnce) {
  configure(Json{{"cli",
                  {{"-p hold-a*", {{"hang", true}}},
                   {"-p a-*", {{"stdout", "answer of a\n"}}},
                   {"-p b-*", {{"hang", true}}},
                   {"-p c-1 *", {{"stdout", "done\n"}}}}}},
            "U1,U2,U3");
  test::Proc app = test::launch(home_, {"--start-in-tray"}, err_);
  ASSERT_TRUE(wait_listening());
  const auto flood_began = std::chrono::steady_clock::now();
  for (int i = 0; i < 150; ++i) {
    ASSERT_EQ(post(line_call(i == 0 ? "hold-a" : "a-" + std::to_string(i), "01HA" + std::to_string(i), "U1")), ok_);
    ASSERT_EQ(post(line_call("b-" + std::to_string(i), "01HB" + std::to_string(i), "U2")), ok_);
  }
  // A chat's bucket holds eight turns and earns one back every 7.5 s: on a slow machine the flood itself
  // lasts long enough to earn some.
  const auto flood_took = std::chrono::steady_clock::now() - flood_began;
  const size_t earned = static_cast<size_t>(flood_took / std::chrono::milliseconds(7500)) + 1;
  const size_t least_refused = earned < 142 ? 142 - earned : 0;
  ASSERT_EQ(post(line_call("c-1", "01HC1", "U3")), ok_);
  // The third chat's turn runs beside the two that hang.
  EXPECT_TRUE(test::wait_for([&] { return bridge_agent_pids(*fake_, "c-1").size() == 1; }, 30s));
  // Each flooding chat had its eight turns' worth (and what it earned meanwhile); the rest was refused on
  // arrival.
  const auto refused = [&](const char* user) { return bridge_line_pushes(line_, user, "速率限制"); };
  EXPECT_TRUE(test::wait_for([&] { return refused("U1") >= least_refused && refused("U2") >= least_refused; }, 30s))
      << refused("U1") << " " << refused("U2") << " of at least " << least_refused;
  EXPECT_LE(refused("U1"), 142u);
  EXPECT_LE(refused("U2"), 142u);
  EXPECT_TRUE(test::wait_for([&] { return bridge_line_pushes(line_, "U3", "done") == 1; }, 30s));
  ASSERT_TRUE(test::wait_for([&] { return bridge_agent_pids(*fake_, "hold-a").size() == 1; }, 30s));
  EXPECT_EQ(bridge_agent_pids(*fake_, "a-").size(), 0u) << "a turn queued behind the running one began";
  const int running = bridge_agent_pids(*fake_, "hold-a")[0];
  ASSERT_EQ(post(line_call("/stop", "01HSTOP", "U1")), ok_);
  EXPECT_TRUE(test::wait_for([&] { return ::kill(running, 0) != 0; }, 10s)) << "/stop ends the chat's running turn";
  const auto answers = [&] { return bridge_line_pushes(line_, "U1", "answer of a"); };
  const auto stopped = [&] { return bridge_line_pushes(line_, "U1", "remote turn stopped"); };
  const auto stop_said = [&] { return bridge_line_pushes(line_, "U1", "已发送中断信号（尽力而为）。"); };
  // Each message of the chat: refused on arrival, or its turn's answer, or (the running one) its notice
  // that it stopped.
  EXPECT_TRUE(test::wait_for([&] { return refused("U1") + answers() + stopped() == 150 && stop_said() == 1; }, 60s))
      << refused("U1") << " refusals, " << answers() << " answers, " << stopped() << " stopped, " << stop_said()
      << " stop replies\n"
      << test::read_file(err_);
  std::this_thread::sleep_for(1s);  // a window in which a second word would go out
  const size_t taken = 150 - refused("U1");
  EXPECT_EQ(stopped(), 1u);
  EXPECT_EQ(answers(), taken - 1);
  EXPECT_EQ(stop_said(), 1u);
  EXPECT_EQ(bridge_agent_pids(*fake_, "a-").size(), taken - 1) << "a queued message ran twice or never";
  EXPECT_EQ(bridge_agent_pids(*fake_, "hold-a").size(), 1u);
  // Nothing else went to the chat but each turn's acknowledgement.
  EXPECT_EQ(bridge_line_pushes(line_, "U1", "处理中…"), taken);
  EXPECT_EQ(bridge_line_pushes(line_, "U1", ""), 150u + 1 + taken);
  EXPECT_EQ(bridge_agent_pids(*fake_, "b-").size(), 1u);
  test::KeyedClient client(sock_, key());
  (void)client.result("remote_im_bridge_stop");
}

// A /stop with no turn running still answers that its signal was sent; the flag it leaves up stops
// nothing that comes after it: the chat's next message begins its turn and is answered.
TEST_F(RemoteBridgeBinary, AStopWithNoTurnRunningIsAnsweredAndTheNextMessageRuns) {
  configure(Json{{"cli", {{"-p *", {{"stdout", "answered\n"}}}}}});
  test::Proc app = test::launch(home_, {"--start-in-tray"}, err_);
  ASSERT_TRUE(wait_listening());
  ASSERT_EQ(post(line_call("/stop", "01HIDLESTOP1")), ok_);
  EXPECT_TRUE(test::wait_for([&] { return bridge_line_pushes(line_, "U1", "已发送中断信号（尽力而为）。") == 1; }, 30s))
      << test::read_file(err_);
  ASSERT_EQ(post(line_call("after the stop", "01HIDLESTOP2")), ok_);
  EXPECT_TRUE(test::wait_for([&] { return bridge_line_pushes(line_, "U1", "answered") == 1; }, 30s))
      << test::read_file(err_);
  EXPECT_EQ(bridge_line_pushes(line_, "U1", "remote turn stopped"), 0u);
  ASSERT_EQ(::kill(app.pid, SIGTERM), 0);
  EXPECT_EQ(app.wait_exit(30s), 0);
}

// The pids of the processes the chat turns' CLI runs started to hold their output, each kind's.
std::vector<int> bridge_holder_pids(const test::FakeAgent& fake) {
  std::vector<int> pids;
  std::ifstream in(fake.record_path());
  for (std::string line; std::getline(in, line);) {
    const Json r = Json::parse(line, nullptr, false);
    if (!r.is_object() || !r.contains("holders")) continue;
    for (const auto& [kind, pid] : r["holders"].items()) pids.push_back(pid.get<int>());
  }
  return pids;
}

// Those of `pids` still running once all have ended or `limit` has passed.
std::vector<int> bridge_left_after(const std::vector<int>& pids, std::chrono::milliseconds limit) {
  std::vector<int> left;
  (void)test::wait_for(
      [&] {
        left.clear();
        for (int p : pids)
          if (test::process_running(p)) left.push_back(p);
        return left.empty();
      },
      limit);
  return left;
}

// A turn whose streaming run failed without a word goes on in a plain run: the chat's /stop ends that
// run's CLI too, and so does the turn's time limit (the plain run is as much the turn as the first).
TEST_F(RemoteBridgeBinary, AChatsStopEndsTheTurnsPlainRunAfterItsStreamingRunFailed) {
  configure(Json{{"cli", {{"-p job --output-format*", {{"exit", 1}}}, {"-p job", {{"hang", true}}}}}});
  test::Proc app = test::launch(home_, {"--start-in-tray"}, err_);
  ASSERT_TRUE(wait_listening());
  ASSERT_EQ(post(line_call("job", "01HPLAIN1")), ok_);
  ASSERT_TRUE(test::wait_for([&] { return bridge_agent_pids(*fake_, "job").size() == 2; }, 30s))
      << "the turn never went on in a plain run\n"
      << test::read_file(err_);
  const int plain = bridge_agent_pids(*fake_, "job")[1];
  ASSERT_EQ(post(line_call("/stop", "01HPLAIN2")), ok_);
  EXPECT_TRUE(test::wait_for([&] { return !test::process_running(plain); }, 10s))
      << "the chat's /stop left the plain run";
  EXPECT_TRUE(
      test::wait_for([&] { return bridge_line_pushes(line_, "U1", "已发送中断信号（尽力而为）。") == 1; }, 10s));
  EXPECT_TRUE(test::wait_for([&] { return bridge_line_pushes(line_, "U1", "remote turn stopped") == 1; }, 10s));
  if (test::process_running(plain)) ::kill(plain, SIGKILL);
}

// A turn whose CLI leaves a tool in a session of its own running with the turn's output open (a dev
// server under setsid) is answered, and so is the chat's next message and another chat's, while the
// tool runs; the bridge's stop and the app's SIGTERM then come within their bounds, and the tool ends
// with the app.
TEST_F(RemoteBridgeBinary, ATurnWhoseToolKeepsItsOutputOpenIsAnsweredAndTheStopAndExitComeInTime) {
  configure(Json{{"cli",
                  {{"-p first*", {{"holders", Json::array({"setsid"})}, {"stdout", "first done\n"}}},
                   {"-p other*", {{"holders", Json::array({"setsid"})}, {"stdout", "other done\n"}}},
                   {"-p second*", {{"stdout", "second done\n"}}}}}},
            "U1,U2");
  test::Proc app = test::launch(home_, {"--start-in-tray"}, err_);
  ASSERT_TRUE(wait_listening());
  ASSERT_EQ(post(line_call("first", "01HTOOL1", "U1")), ok_);
  ASSERT_EQ(post(line_call("other", "01HTOOL2", "U2")), ok_);
  EXPECT_TRUE(test::wait_for([&] { return bridge_line_pushes(line_, "U1", "first done") == 1; }, 30s))
      << "the turn whose tool holds its output was never answered";
  EXPECT_TRUE(test::wait_for([&] { return bridge_line_pushes(line_, "U2", "other done") == 1; }, 30s));
  ASSERT_EQ(post(line_call("second", "01HTOOL3", "U1")), ok_);
  EXPECT_TRUE(test::wait_for([&] { return bridge_line_pushes(line_, "U1", "second done") == 1; }, 30s))
      << "the chat's next message was never answered";
  const std::vector<int> tools = bridge_holder_pids(*fake_);
  ASSERT_EQ(tools.size(), 2u);
  for (int t : tools) EXPECT_TRUE(test::process_running(t)) << "the tool ended with its turn";

  test::KeyedClient client(sock_, key());
  ASSERT_TRUE(client.connected());
  EXPECT_TRUE(client.call("remote_im_bridge_stop", Json::object(), 30s).contains("result"))
      << "the bridge's stop was not answered";
  ASSERT_EQ(::kill(app.pid, SIGTERM), 0);
  EXPECT_EQ(app.wait_exit(30s), 0) << "SIGTERM did not end the app in time";
  EXPECT_EQ(bridge_left_after(tools, 10s), std::vector<int>{}) << "a turn's tool outlived the app";
  for (int t : tools)
    if (test::process_running(t)) ::kill(t, SIGKILL);
}

// What a chat turn's CLI starts while it runs: a child, a child in its own session, a daemon and a
// daemon with an empty environment, each holding the turn's output. A clean exit ends the CLI and all
// of them; after a kill -9 they run on until the next start ends them.
TEST_F(RemoteBridgeBinary, WhatAChatTurnStartedEndsWithACleanExitAndAfterAKillWithTheNextStart) {
  configure(Json{
      {"cli",
       {{"-p job*", {{"holders", Json::array({"plain", "setsid", "daemon", "daemon_clean_env"})}, {"hang", true}}}}}});
  for (bool kill9 : {false, true}) {
    SCOPED_TRACE(kill9 ? "kill -9 and the next start" : "a clean exit");
    const size_t before = bridge_holder_pids(*fake_).size();
    std::optional<test::Proc> app(test::launch(home_, {"--start-in-tray"}, err_));
    ASSERT_TRUE(wait_listening());
    ASSERT_EQ(post(line_call(kill9 ? "job b" : "job a", kill9 ? "01HJOBB" : "01HJOBA")), ok_);
    ASSERT_TRUE(test::wait_for([&] { return bridge_holder_pids(*fake_).size() == before + 4; }, 30s));
    const std::vector<int> holders = bridge_holder_pids(*fake_);
    std::vector<int> started(holders.begin() + static_cast<long>(before), holders.end());
    started.push_back(bridge_agent_pids(*fake_, kill9 ? "job b" : "job a").at(0));
    if (kill9) {
      ASSERT_EQ(::kill(app->pid, SIGKILL), 0);
      EXPECT_EQ(app->wait_exit(10s), 128 + SIGKILL);
      app.reset();
      std::this_thread::sleep_for(200ms);
      for (int p : started) ASSERT_TRUE(test::process_running(p)) << p << " ended with the killed app";
      app.emplace(test::launch(home_, {"--start-in-tray"}, err_));
      ASSERT_TRUE(wait_listening());
      EXPECT_EQ(bridge_left_after(started, 10s), std::vector<int>{})
          << "the next start left what the killed run's turn started\n"
          << test::read_file(err_);
    }
    ASSERT_EQ(::kill(app->pid, SIGTERM), 0);
    EXPECT_EQ(app->wait_exit(30s), 0) << test::read_file(err_);
    app.reset();
    EXPECT_EQ(bridge_left_after(started, 10s), std::vector<int>{}) << "what the turn started outlived the app\n"
                                                                   << test::read_file(err_);
    for (int p : started)
      if (test::process_running(p)) ::kill(p, SIGKILL);
  }
}

// A kill -9 while three chats each have a message answered, a turn running and a message waiting behind
// it: the next start tells each chat once that its running turn stopped and that its waiting message
// was not taken, and runs none of them again (the platform was told each was delivered when it was
// taken, and never brings it back).
TEST_F(RemoteBridgeBinary, AfterAKillTheNextStartGivesTheTurnsInFlightTheirStopWordsOnce) {
  configure(Json{{"cli", {{"-p done*", {{"stdout", "answered\n"}}}, {"-p slow*", {{"hang", true}}}}}}, "U1,U2,U3");
  const std::vector<std::string> chats = {"U1", "U2", "U3"};
  std::optional<test::Proc> app(test::launch(home_, {"--start-in-tray"}, err_));
  ASSERT_TRUE(wait_listening());
  for (const auto& chat : chats) ASSERT_EQ(post(line_call("done " + chat, "01HKD" + chat, chat)), ok_);
  for (const auto& chat : chats)
    ASSERT_TRUE(test::wait_for([&] { return bridge_line_pushes(line_, chat, "answered") == 1; }, 30s)) << chat;
  for (const auto& chat : chats) {
    ASSERT_EQ(post(line_call("slow " + chat, "01HKS" + chat, chat)), ok_);
    ASSERT_EQ(post(line_call("wait " + chat, "01HKW" + chat, chat)), ok_);
  }
  ASSERT_TRUE(test::wait_for([&] { return bridge_agent_pids(*fake_, "slow").size() == 3; }, 30s));
  const std::vector<int> slow = bridge_agent_pids(*fake_, "slow");
  ASSERT_EQ(::kill(app->pid, SIGKILL), 0);
  EXPECT_EQ(app->wait_exit(10s), 128 + SIGKILL);
  app.reset();
  for (int p : slow)
    if (test::process_running(p)) ::kill(p, SIGKILL);
  const size_t runs = bridge_agent_pids(*fake_).size();
  app.emplace(test::launch(home_, {"--start-in-tray"}, err_));
  ASSERT_TRUE(wait_listening());
  const auto stopped = [&](const std::string& chat) { return bridge_line_pushes(line_, chat, "remote turn stopped"); };
  const auto refused = [&](const std::string& chat) { return bridge_line_pushes(line_, chat, "桥接已停止"); };
  for (const auto& chat : chats) {
    EXPECT_TRUE(test::wait_for([&] { return stopped(chat) >= 1 && refused(chat) >= 1; }, 30s))
        << chat << ": " << stopped(chat) << " stopped notices, " << refused(chat) << " refusals\n"
        << test::read_file(err_);
  }
  // Once: a second start after a clean exit says nothing more of them.
  ASSERT_EQ(::kill(app->pid, SIGTERM), 0);
  EXPECT_EQ(app->wait_exit(30s), 0);
  app.emplace(test::launch(home_, {"--start-in-tray"}, err_));
  ASSERT_TRUE(wait_listening());
  std::this_thread::sleep_for(1s);
  for (const auto& chat : chats) {
    EXPECT_EQ(stopped(chat), 1u) << chat;
    EXPECT_EQ(refused(chat), 1u) << chat;
    EXPECT_EQ(bridge_line_pushes(line_, chat, "answered"), 1u) << chat;
  }
  EXPECT_EQ(bridge_agent_pids(*fake_).size(), runs) << "a message taken before the kill ran again";
}

// A kill -9 while a Telegram poll's reply of five messages of one chat is in the app's hands: the first
// one's turn runs, the other four wait behind it, on a disk whose every rewrite of the taken note takes a
// second. The next start gives each of the five its word once (the running one's notice or the stop's
// refusal) and runs none of them: Telegram counts the whole reply delivered, and the next start drops
// what it still holds.
TEST_F(RemoteBridgeBinary, AKillWithATelegramReplyInFlightGivesEachOfItsMessagesItsWordOnce) {
  configure_telegram(Json{{"cli", {{"-p hold*", {{"hang", true}}}, {"-p *", {{"stdout", "answered\n"}}}}}});
  std::optional<test::ScopedEnv> preload(std::in_place, "LD_PRELOAD", test::preload_value(MORVET_SLOW_RENAME_LIB));
  std::optional<test::ScopedEnv> name(std::in_place, "SLOW_RENAME_NAME", "taken-messages.json");
  std::optional<test::ScopedEnv> ms(std::in_place, "SLOW_RENAME_MS", "1000");
  std::optional<test::Proc> app(test::launch(home_, {"--start-in-tray"}, err_));
  ASSERT_TRUE(wait_telegram_run(1)) << "the bot never polled\n" << test::read_file(err_);
  std::vector<std::pair<std::string, std::string>> reply = {{"hold one", "U1"}};
  for (const char* text : {"wait two", "wait three", "wait four", "wait five"}) reply.emplace_back(text, "U1");
  telegram_->post_together(reply);
  ASSERT_TRUE(test::wait_for([&] { return bridge_agent_pids(*fake_, "hold").size() == 1; }, 30s))
      << "the first message's turn never started\n"
      << test::read_file(err_);
  ASSERT_EQ(::kill(app->pid, SIGKILL), 0);
  EXPECT_EQ(app->wait_exit(10s), 128 + SIGKILL);
  app.reset();
  for (int p : bridge_agent_pids(*fake_))
    if (test::process_running(p)) ::kill(p, SIGKILL);
  ASSERT_TRUE(telegram_->served(telegram_->last_id()));
  const size_t runs = bridge_agent_pids(*fake_).size();
  preload.reset();
  name.reset();
  ms.reset();
  const auto stopped = [&] { return telegram_sends("U1", "remote turn stopped"); };
  const auto refused = [&] { return telegram_sends("U1", "桥接已停止"); };
  app.emplace(test::launch(home_, {"--start-in-tray"}, err_));
  ASSERT_TRUE(wait_telegram_run(2)) << "the next start never polled\n" << test::read_file(err_);
  EXPECT_TRUE(test::wait_for([&] { return stopped() + refused() >= reply.size(); }, 30s))
      << stopped() << " stopped notices, " << refused() << " refusals\n"
      << test::read_file(err_);
  // Once: a second start after a clean exit says nothing more of them.
  ASSERT_EQ(::kill(app->pid, SIGTERM), 0);
  EXPECT_EQ(app->wait_exit(30s), 0);
  app.emplace(test::launch(home_, {"--start-in-tray"}, err_));
  ASSERT_TRUE(wait_telegram_run(3)) << "the third start never polled";
  std::this_thread::sleep_for(1s);  // a window in which a second word would go out
  EXPECT_LE(stopped(), 1u) << "only the first message's turn ran";
  EXPECT_EQ(stopped() + refused(), reply.size());
  EXPECT_EQ(telegram_sends("U1", "处理中…"), 1u) << "a waiting message's turn began";
  EXPECT_EQ(telegram_sends("U1", "answered"), 0u);
  EXPECT_EQ(bridge_agent_pids(*fake_).size(), runs) << "a message taken before the kill ran again";
  ASSERT_EQ(::kill(app->pid, SIGTERM), 0);
  EXPECT_EQ(app->wait_exit(30s), 0);
}

// A reload while three chats have turns queued: every message still gets its answer, each chat's in its
// order, none twice (the queued ones go to the new run instead of being dropped).
TEST_F(RemoteBridgeBinary, AReloadWithTurnsQueuedLeavesNoMessageUnanswered) {
  configure(
      Json{{"cli",
            {{"-p *",
              {{"write", {{"in_cwd", ".turn-pause"}, {"delay_ms", 800}, {"text", ""}}}, {"stdout", "turn done\n"}}}}}},
      "U1,U2,U3");
  test::Proc app = test::launch(home_, {"--start-in-tray"}, err_);
  ASSERT_TRUE(wait_listening());
  const std::vector<std::string> users = {"U1", "U2", "U3"};
  for (int i = 0; i < 3; ++i) {
    for (const auto& u : users)
      ASSERT_EQ(post(line_call(u + "-" + std::to_string(i), "01HRL" + u + std::to_string(i), u)), ok_);
  }
  ASSERT_TRUE(test::wait_for([&] { return bridge_agent_pids(*fake_).size() >= 3; }, 30s));
  test::KeyedClient client(sock_, key());
  ASSERT_TRUE(client.connected());
  (void)client.result("remote_im_bridge_reload", Json{{"instanceId", "ln1"}, {"channel", "line"}});
  ASSERT_TRUE(wait_listening());
  for (const auto& u : users) {
    EXPECT_TRUE(test::wait_for([&] { return bridge_line_pushes(line_, u, "turn done") >= 3; }, 60s))
        << u << ": " << bridge_line_pushes(line_, u, "turn done") << " answers";
    for (int i = 0; i < 3; ++i) EXPECT_EQ(bridge_agent_pids(*fake_, u + "-" + std::to_string(i)).size(), 1u) << u << i;
  }
  (void)client.result("remote_im_bridge_stop");
}

// A user's stop means not taken: a Telegram message sent while the user had the bridge stopped is not
// run by the next start (Telegram is told to drop what it queued meanwhile), while a message sent after
// the start is.
TEST_F(RemoteBridgeBinary, AMessageSentWhileTheUserHadTheBridgeStoppedIsNotRunByTheNextStart) {
  configure_telegram(Json{{"cli", {{"-p *", {{"stdout", "turn done\n"}}}}}});
  test::Proc app = test::launch(home_, {"--start-in-tray"}, err_);
  ASSERT_TRUE(wait_telegram_run(1)) << "the bot never polled\n" << test::read_file(err_);
  telegram_->post("before the stop", "U1");
  ASSERT_TRUE(test::wait_for([&] { return telegram_sends("U1", "turn done") == 1; }, 30s))
      << "the first message was not answered\n"
      << test::read_file(err_);
  test::KeyedClient client(sock_, key());
  ASSERT_TRUE(client.connected());
  (void)client.result("remote_im_bridge_stop");
  telegram_->post("sent while stopped", "U1");
  (void)client.result("remote_im_bridge_start");
  ASSERT_TRUE(wait_telegram_run(2)) << "the start never polled";
  telegram_->post("after the start", "U1");
  // The chat's messages run in their order: by the time the later one has its answer, the one sent while
  // stopped would have had its turn.
  EXPECT_TRUE(test::wait_for([&] { return telegram_sends("U1", "turn done") == 2; }, 30s))
      << "the message sent after the start was not answered";
  EXPECT_EQ(bridge_agent_pids(*fake_, "after the start").size(), 1u);
  EXPECT_EQ(bridge_agent_pids(*fake_, "sent while stopped").size(), 0u)
      << "a message sent while the user had the bridge stopped was run";
  (void)client.call("remote_im_bridge_stop", Json::object(), 30s);
}

// A user's stop right after Telegram handed the bot the sixth message of each of three chats, whose reply
// reaches the app only once the stop has begun: every one of the six has its word (the running turn's
// notice, the stop's refusal), the ones in that reply included, and none of them runs after the next
// start.
TEST_F(RemoteBridgeBinary, AStopRightAfterAMessageGivesEveryMessageTheAppReceivedItsWord) {
  configure_telegram(Json{{"cli", {{"-p *", {{"hang", true}}}}}}, "U1,U2,U3");
  test::Proc app = test::launch(home_, {"--start-in-tray"}, err_);
  ASSERT_TRUE(wait_telegram_run(1)) << "the bot never polled\n" << test::read_file(err_);
  test::KeyedClient client(sock_, key());
  ASSERT_TRUE(client.connected());
  const std::vector<std::string> chats = {"U1", "U2", "U3"};
  for (int i = 1; i <= 6; ++i) {
    if (i > 1) std::this_thread::sleep_for(200ms);
    if (i == 6) telegram_->slow_reply_from(telegram_->last_id() + 1, 500ms);
    for (const auto& chat : chats) telegram_->post(chat + "-" + std::to_string(i), chat);
  }
  ASSERT_TRUE(test::wait_for([&] { return telegram_->served(telegram_->last_id()); }, 10s));
  (void)client.call("remote_im_bridge_stop", Json::object(), 60s);
  const auto words = [&](const std::string& chat) {
    size_t n = 0;
    for (const auto& r : line_.requests("/sendMessage")) {
      const Json body = Json::parse(r.body, nullptr, false);
      n += body.is_object() && body.value("chat_id", "") == chat && body.value("text", "") != "处理中…" ? 1 : 0;
    }
    return n;
  };
  (void)test::wait_for([&] { return words("U1") >= 6 && words("U2") >= 6 && words("U3") >= 6; }, 30s);
  for (const auto& chat : chats) EXPECT_EQ(words(chat), 6u) << chat;
  const size_t runs = bridge_agent_pids(*fake_).size();
  (void)client.result("remote_im_bridge_start");
  ASSERT_TRUE(wait_telegram_run(2)) << "the start never polled";
  std::this_thread::sleep_for(1s);  // a window in which nothing the stop answered may run
  EXPECT_EQ(bridge_agent_pids(*fake_).size(), runs);
  for (const auto& chat : chats) EXPECT_EQ(words(chat), 6u) << chat;
  (void)client.call("remote_im_bridge_stop", Json::object(), 30s);
}

// Beside it: five reloads, each met by twenty Telegram messages of ten chats: every message is answered,
// and none runs twice (a poll's reply a reload caught is left to the next run, which takes it once).
TEST_F(RemoteBridgeBinary, FiveReloadsMetByTwentyTelegramMessagesEachAnswerEveryMessageOnce) {
  configure_telegram(Json{{"cli", {{"-p *", {{"stdout", "turn done\n"}}}}}}, "U1,U2,U3,U4,U5,U6,U7,U8,U9,U10");
  test::Proc app = test::launch(home_, {"--start-in-tray"}, err_);
  ASSERT_TRUE(wait_telegram_run(1)) << "the bot never polled\n" << test::read_file(err_);
  test::KeyedClient client(sock_, key());
  ASSERT_TRUE(client.connected());
  std::vector<std::string> texts;
  for (int round = 1; round <= 5; ++round) {
    for (int n = 0; n < 2; ++n) {
      for (int u = 1; u <= 10; ++u) {
        const std::string chat = "U" + std::to_string(u);
        if (n == 1 && u == 1)
          (void)client.result("remote_im_bridge_reload", Json{{"instanceId", "tg1"}, {"channel", "telegram"}});
        texts.push_back("r" + std::to_string(round) + "-" + std::to_string(n) + "-" + chat + ".");
        telegram_->post(texts.back(), chat);
        std::this_thread::sleep_for(10ms);
      }
    }
  }
  const auto answered = [&](int u) { return telegram_sends("U" + std::to_string(u), "turn done"); };
  (void)test::wait_for(
      [&] {
        for (int u = 1; u <= 10; ++u)
          if (answered(u) < 10) return false;
        return true;
      },
      60s);
  std::this_thread::sleep_for(1s);  // a window in which a message run twice would be answered again
  for (int u = 1; u <= 10; ++u) EXPECT_EQ(answered(u), 10u) << "U" << u;
  for (const auto& text : texts) EXPECT_EQ(bridge_agent_pids(*fake_, text).size(), 1u) << text;
  (void)client.call("remote_im_bridge_stop", Json::object(), 30s);
}

// Beside it: the app's own restart of the bridge still carries where the bot was, also after a user's
// stop and start: a message Telegram still had queued when a reload's run made its first call is
// answered.
TEST_F(RemoteBridgeBinary, AReloadAnswersWhatTelegramQueuedWhileItReloadedAlsoAfterAUsersStopAndStart) {
  configure_telegram(Json{{"cli", {{"-p *", {{"stdout", "turn done\n"}}}}}});
  test::Proc app = test::launch(home_, {"--start-in-tray"}, err_);
  ASSERT_TRUE(wait_telegram_run(1)) << "the bot never polled\n" << test::read_file(err_);
  test::KeyedClient client(sock_, key());
  ASSERT_TRUE(client.connected());
  size_t runs = 1;
  for (const bool after_a_stop : {false, true}) {
    SCOPED_TRACE(after_a_stop ? "a reload after a user's stop and start" : "a reload");
    if (after_a_stop) {
      (void)client.result("remote_im_bridge_stop");
      (void)client.result("remote_im_bridge_start");
      ASSERT_TRUE(wait_telegram_run(++runs));
    }
    const std::string text = after_a_stop ? "reload two" : "reload one";
    telegram_->queue_at_next_delete_webhook(text, "U1");
    (void)client.result("remote_im_bridge_reload", Json{{"instanceId", "tg1"}, {"channel", "telegram"}});
    ASSERT_TRUE(wait_telegram_run(++runs));
    const size_t answered = after_a_stop ? 2 : 1;
    EXPECT_TRUE(test::wait_for([&] { return telegram_sends("U1", "turn done") == answered; }, 30s))
        << "the reload dropped what Telegram queued meanwhile\n"
        << test::read_file(err_);
    EXPECT_EQ(bridge_agent_pids(*fake_, text).size(), 1u);
  }
  (void)client.call("remote_im_bridge_stop", Json::object(), 30s);
}

// No two turns of one chat at once across a stop and a start: a turn the stop could not wait for (its
// stopped notice goes to a Telegram that does not answer) still holds its chat after the next start,
// whose turn of that chat begins once the stopped one has ended.
TEST_F(RemoteBridgeBinary, AChatsTurnAfterAStopAndStartBeginsOnlyOnceItsStoppedTurnHasEnded) {
  configure_telegram(Json{{"cli", {{"-p job*", {{"hang", true}}}, {"-p next*", {{"stdout", "next done\n"}}}}}});
  // The stopped turn's working note is answered, its notice is held, and every later text answered.
  const test::CannedReply sent{200, R"({"ok":true,"result":{"message_id":1}})"};
  test::CannedReply held = sent;
  held.hold = true;
  line_.reply("POST", "/sendMessage", {sent, held, sent});
  test::Proc app = test::launch(home_, {"--start-in-tray"}, err_);
  ASSERT_TRUE(wait_telegram_run(1)) << "the bot never polled\n" << test::read_file(err_);
  telegram_->post("job one", "U1");
  ASSERT_TRUE(test::wait_for([&] { return bridge_agent_pids(*fake_, "job one").size() == 1; }, 30s));
  test::KeyedClient client(sock_, key());
  ASSERT_TRUE(client.connected());
  // The stop gives up on the turn after its bounds (about 10 s) and returns.
  ASSERT_TRUE(client.call("remote_im_bridge_stop", Json::object(), 60s).contains("result"));
  (void)client.result("remote_im_bridge_start");
  ASSERT_TRUE(wait_telegram_run(2)) << "the start never polled";
  telegram_->post("next one", "U1");
  (void)test::wait_for([&] { return !bridge_agent_pids(*fake_, "next one").empty(); }, 3s);
  EXPECT_EQ(bridge_agent_pids(*fake_, "next one").size(), 0u)
      << "the chat's next turn began while its stopped turn still ran";
  line_.release_holds();
  EXPECT_TRUE(test::wait_for([&] { return telegram_sends("U1", "next done") == 1; }, 30s))
      << "the chat's next turn never ran after its stopped one ended\n"
      << test::read_file(err_);
  (void)client.call("remote_im_bridge_stop", Json::object(), 30s);
}

// The same for a Matrix bot: the first sync after a user's stop and start is an initial one (no
// `since`), while the first sync after a reload goes on from the batch the run before reached.
TEST_F(RemoteBridgeBinary, AMatrixBotSyncsAfreshAfterAUsersStopAndStartAndGoesOnAfterAReload) {
  configure(Json{{"cli", Json::object()}});
  write_instance("mx1", "matrix", {{"homeserver", line_.base()}, {"user_id", "@bot:hs"}}, "@u:hs",
                 {{"access_token", "syt-of-the-binary-test"}});
  line_.reply("GET", "/sync?", {test::CannedReply{200, R"({"next_batch":"s1"})"}});
  const auto syncs = [&] { return line_.requests("/_matrix/client/v3/sync?"); };
  // The first sync the run started by `act` made.
  const auto first_sync_after = [&](const std::function<void()>& act) -> std::string {
    const size_t before = syncs().size();
    act();
    if (!test::wait_for([&] { return syncs().size() > before; }, 30s)) return "no sync";
    return syncs()[before].target;
  };
  test::Proc app = test::launch(home_, {"--start-in-tray"}, err_);
  ASSERT_TRUE(test::wait_for([&] { return syncs().size() >= 2; }, 30s)) << "the bot never synced\n"
                                                                        << test::read_file(err_);
  ASSERT_TRUE(syncs()[1].target.ends_with("&since=s1"));
  test::KeyedClient client(sock_, key());
  ASSERT_TRUE(client.connected());
  (void)client.result("remote_im_bridge_stop");
  EXPECT_EQ(first_sync_after([&] { (void)client.result("remote_im_bridge_start"); }).find("since="), std::string::npos)
      << "the start after a user's stop went on from the batch the stopped run reached";
  ASSERT_TRUE(test::wait_for([&] { return syncs().back().target.ends_with("&since=s1"); }, 30s));
  EXPECT_TRUE(first_sync_after([&] {
                (void)client.result("remote_im_bridge_reload", Json{{"instanceId", "mx1"}, {"channel", "matrix"}});
              }).ends_with("&since=s1"))
      << "the reload did not go on from the batch the run before reached";
  (void)client.call("remote_im_bridge_stop", Json::object(), 30s);
}

// The texts LINE was asked to push to `user`, but the "working" notes a turn sends as it begins.
size_t bridge_line_words(const test::FakePlatform& line, const std::string& user) {
  size_t n = 0;
  for (const auto& r : line.requests("/v2/bot/message/push")) {
    const Json body = Json::parse(r.body, nullptr, false);
    if (!body.is_object() || body.value("to", "") != user || !body.contains("messages")) continue;
    for (const auto& m : body["messages"]) n += m.value("text", "") != "处理中…" ? 1 : 0;
  }
  return n;
}

// A stop in the middle of a flood of three chats: every message has its word by the time the stop
// returns (its answer, the stopped turn's notice, a refusal on arrival, or the stop's refusal of what it
// dropped), the log counts the refusals, and none of the messages the stop dropped runs after the next
// start.
TEST_F(RemoteBridgeBinary, AStopInAFloodGivesEveryMessageItsWordAndRunsNoneOfThemAfterTheNextStart) {
  configure(
      Json{{"cli",
            {{"-p *",
              {{"write", {{"in_cwd", ".turn-pause"}, {"delay_ms", 800}, {"text", ""}}}, {"stdout", "turn done\n"}}}}}},
      "U1,U2,U3");
  test::Proc app = test::launch(home_, {"--start-in-tray"}, err_);
  ASSERT_TRUE(wait_listening());
  const std::vector<std::string> users = {"U1", "U2", "U3"};
  constexpr size_t kEach = 12;
  for (size_t i = 0; i < kEach; ++i) {
    for (const auto& u : users)
      ASSERT_EQ(post(line_call(u + "-" + std::to_string(i), "01HSF" + u + std::to_string(i), u)), ok_);
  }
  ASSERT_TRUE(test::wait_for([&] { return bridge_agent_pids(*fake_).size() >= 3; }, 30s));
  std::this_thread::sleep_for(1200ms);
  test::KeyedClient client(sock_, key());
  ASSERT_TRUE(client.connected());
  (void)client.call("remote_im_bridge_stop", Json::object(), 30s);
  for (const auto& u : users) EXPECT_EQ(bridge_line_words(line_, u), kEach) << u;
  const std::string log = test::read_file(err_);
  EXPECT_NE(log.find("bridge stop ended the chat work"), std::string::npos);
  EXPECT_EQ(log.find("refused=0"), std::string::npos) << "the stop refused nothing it dropped";
  const size_t runs = bridge_agent_pids(*fake_).size();
  std::this_thread::sleep_for(1s);
  (void)client.result("remote_im_bridge_start");
  ASSERT_TRUE(wait_listening());
  std::this_thread::sleep_for(2s);  // a window in which nothing the stop dropped may start
  EXPECT_EQ(bridge_agent_pids(*fake_).size(), runs);
  for (const auto& u : users) EXPECT_EQ(bridge_line_words(line_, u), kEach) << u;
  (void)client.call("remote_im_bridge_stop", Json::object(), 30s);
}

// The allow list of `n` chats "U1".."U<n>" and more.
std::string bridge_users(int n, const std::string& more = "") {
  std::string list;
  for (int i = 1; i <= n; ++i) list += (i > 1 ? "," : "") + ("U" + std::to_string(i));
  return more.empty() ? list : list + "," + more;
}

// Sixteen chats post signed LINE calls one after another for six seconds, without a reload and across
// two reloads (as a settings save makes them): every call gets an HTTP answer (none finds the port
// closed or is reset), and each chat gets as many words (answers and refusals) as it had calls answered
// 200, since LINE never posts those again.
TEST_F(RemoteBridgeBinary, EveryLineCallAnsweredDuringAFloodIsGivenItsWordAlsoAcrossReloads) {
  configure(Json{{"cli", {{"-p *", {{"stdout", "done\n"}}}}}}, bridge_users(16));
  test::Proc app = test::launch(home_, {"--start-in-tray"}, err_);
  ASSERT_TRUE(wait_listening());
  test::KeyedClient client(sock_, key());
  ASSERT_TRUE(client.connected());
  struct Case {
    const char* name;
    std::vector<std::chrono::milliseconds> reloads;
  };
  const Case cases[] = {{"no reload", {}}, {"two reloads", {1500ms, 3500ms}}};
  for (size_t c = 0; c < std::size(cases); ++c) {
    SCOPED_TRACE(cases[c].name);
    std::vector<size_t> taken(16, 0), unanswered(16, 0), before(16, 0);
    for (int u = 0; u < 16; ++u) before[u] = bridge_line_words(line_, "U" + std::to_string(u + 1));
    const auto end = std::chrono::steady_clock::now() + 6s;
    std::vector<std::thread> senders;
    for (int u = 0; u < 16; ++u) {
      senders.emplace_back([&, u] {
        const std::string user = "U" + std::to_string(u + 1);
        for (int n = 0; std::chrono::steady_clock::now() < end; ++n) {
          const std::string id = "01HEW" + std::to_string(c) + user + "-" + std::to_string(n);
          const std::string answer = post(line_call("flood " + std::to_string(n), id, user));
          if (answer == ok_) ++taken[u];
          else if (!answer.starts_with("HTTP/1.1 ")) ++unanswered[u];
        }
      });
    }
    const auto began = std::chrono::steady_clock::now();
    for (const auto at : cases[c].reloads) {
      std::this_thread::sleep_until(began + at);
      (void)client.result("remote_im_bridge_reload", Json{{"instanceId", "ln1"}, {"channel", "line"}});
    }
    for (auto& t : senders) t.join();
    const auto words = [&](int u) { return bridge_line_words(line_, "U" + std::to_string(u + 1)) - before[u]; };
    (void)test::wait_for(
        [&] {
          for (int u = 0; u < 16; ++u)
            if (words(u) < taken[u]) return false;
          return true;
        },
        90s);
    for (int u = 0; u < 16; ++u) {
      EXPECT_EQ(unanswered[u], 0u) << "U" << u + 1 << ": calls that found the port closed or were reset";
      EXPECT_EQ(words(u), taken[u]) << "U" << u + 1 << ": words for the calls answered 200";
    }
  }
  (void)client.call("remote_im_bridge_stop", Json::object(), 30s);
}

// A reload while sixteen chats' turns run (as many as the bridge has workers), each of them sending one
// more after it, then a quiet chat: the quiet chat is answered while the sixteen turns of the run before
// still run, and no chat's second turn starts before its first has ended. A turn waiting for its chat's
// turn of the run before holds no worker, or the quiet chat waits for one of those turns to end.
TEST_F(RemoteBridgeBinary, AQuietChatIsAnsweredAtOnceAfterAReloadWhileSixteenChatsWaitForTheirTurns) {
  configure(Json{{"cli", {{"-p busy-*", {{"hang", true}}}, {"-p quiet *", {{"stdout", "quiet done\n"}}}}}},
            bridge_users(16, "UQ"));
  test::Proc app = test::launch(home_, {"--start-in-tray"}, err_);
  ASSERT_TRUE(wait_listening());
  for (int u = 1; u <= 16; ++u) {
    const std::string user = "U" + std::to_string(u);
    ASSERT_EQ(post(line_call("busy-0 " + user, "01HQB0" + user, user)), ok_);
  }
  ASSERT_TRUE(test::wait_for([&] { return bridge_agent_pids(*fake_, "busy-0").size() == 16; }, 60s));
  const std::vector<int> first_turns = bridge_agent_pids(*fake_, "busy-0");
  test::KeyedClient client(sock_, key());
  ASSERT_TRUE(client.connected());
  (void)client.result("remote_im_bridge_reload", Json{{"instanceId", "ln1"}, {"channel", "line"}});
  ASSERT_TRUE(wait_listening());
  for (int u = 1; u <= 16; ++u) {
    const std::string user = "U" + std::to_string(u);
    ASSERT_EQ(post(line_call("busy-1 " + user, "01HQB1" + user, user)), ok_);
  }
  ASSERT_EQ(post(line_call("quiet one", "01HQQ", "UQ")), ok_);
  EXPECT_TRUE(test::wait_for([&] { return bridge_line_pushes(line_, "UQ", "quiet done") == 1; }, 30s))
      << "the quiet chat waited for a worker held by a chat waiting for its turn of the run before";
  for (int pid : first_turns) EXPECT_TRUE(test::process_running(pid)) << "a turn of the run before ended early";
  EXPECT_EQ(bridge_agent_pids(*fake_, "busy-1").size(), 0u) << "a chat had two turns at once";
  (void)client.call("remote_im_bridge_stop", Json::object(), 30s);
  EXPECT_EQ(bridge_left_after(first_turns, 10s), std::vector<int>{});
}

// The resident size of process `pid` in KiB (VmRSS of /proc/<pid>/status); 0 when it cannot be read.
long bridge_rss_kib(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  return 0;
}

// Rounds of sixteen chats at once whose turns print 48 MiB without a line break: every turn is answered
// and, after each round, the app's resident size comes back to within 64 MiB of its idle size (each
// turn's reader held a buffer up to its line cap, hundreds of megabytes together, which the allocator
// kept in the threads' arenas; under the address sanitizer, whose quarantine keeps freed memory, the
// bound is left out). Two rounds stay inside the bridge's budget of turns a minute.
TEST_F(RemoteBridgeBinary, RoundsOfSixteenTurnsPrintingALongLineLeaveTheAppNearItsIdleSize) {
  configure(Json{{"cli", {{"-p flood*", {{"stdout_fill", {{"bytes", 48 << 20}}}, {"stdout", "\nflood done\n"}}}}}},
            bridge_users(16));
  test::Proc app = test::launch(home_, {"--start-in-tray"}, err_);
  ASSERT_TRUE(wait_listening());
  std::this_thread::sleep_for(1s);  // the start-up's own work settles
  const long idle_kib = bridge_rss_kib(app.pid);
  ASSERT_GT(idle_kib, 0);
  constexpr long kSlackKib = 64 << 10;
  for (size_t round = 1; round <= 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    for (int u = 1; u <= 16; ++u) {
      const std::string user = "U" + std::to_string(u);
      ASSERT_EQ(post(line_call("flood " + user, "01HFL" + std::to_string(round) + user, user)), ok_);
    }
    for (int u = 1; u <= 16; ++u) {
      const std::string user = "U" + std::to_string(u);
      ASSERT_TRUE(test::wait_for([&] { return bridge_line_pushes(line_, user, "flood done") == round; }, 90s))
          << user << " was not answered";
    }
    if (test::kSanitizersKeepFreedMemory) {
      std::printf("the resident size bound is not checked: %s\n", test::kSanitizersKeepFreedMemoryWhy);
      continue;
    }
    long after_kib = 0;
    EXPECT_TRUE(test::wait_for(
        [&] {
          after_kib = bridge_rss_kib(app.pid);
          return after_kib <= idle_kib + kSlackKib;
        },
        20s))
        << "resident " << after_kib / 1024 << " MiB after the round, idle " << idle_kib / 1024 << " MiB";
  }
  test::KeyedClient client(sock_, key());
  (void)client.result("remote_im_bridge_stop");
}

// A quit with everything in flight on a disk whose journal renames take 3 s each: a chat turn of the bridge,
// a workbench turn whose agent streams on, a scheduled run whose agent has its prompt and a pre-warm stuck in
// the agent's handshake. The exit is one deadline for all: it ends within about 10 s of the signal, and the workbench
// turn's prompt, its answer so far and its end row, and the chat turn's message and reply, are saved.
TEST_F(RemoteBridgeBinary, AQuitWithEverythingInFlightOnASlowDiskEndsWithinOneDeadlineAndKeepsEveryRow) {
  const Json chunk{{"jsonrpc", "2.0"},
                   {"method", "session/update"},
                   {"params",
                    {{"sessionId", "agent-1"},
                     {"update",
                      {{"sessionUpdate", "agent_message_chunk"},
                       {"content", {{"type", "text"}, {"text", "the answer so far "}}}}}}}};
  // The first agent (the pre-warm) never answers its "initialize", so the pre-warm never becomes one a
  // connect could take (an unanswered "authenticate" is let go after its two waits, and the stuck process
  // was then offered to the next connect); the second (the scheduled run's, which starts only while no
  // chat is busy) takes its prompt and says nothing; the third, the chat's, streams for half a minute once
  // prompted. A later run answers its "initialize" itself (the first request a client sends has the id 1).
  Json streaming = Json::array({Json{{"send", {{"jsonrpc", "2.0"}, {"id", 1}, {"result", Json::object()}}}},
                                Json{{"expect", "session/prompt"}}});
  const Json silent = streaming;
  for (int i = 0; i < 300; ++i) {
    streaming.push_back(Json{{"send", chunk}});
    streaming.push_back(Json{{"sleep_ms", 100}});
  }
  const Json stuck = Json::array({Json{{"hang", true}}});
  Json handshake = test::handshake_answers();
  handshake.erase("initialize");
  configure(Json{{"version", "morvet 9.9.9"},
                 {"cli", {{"-p *", {{"hang", true}}}}},
                 {"answer", handshake},
                 {"runs", Json::array({stuck, silent, streaming})}});
  Automation a;
  a.id = make_uuid_v4();
  a.title = "nightly";
  a.prompt = "write the report";
  a.createdAt = a.updatedAt = utc_now();
  a.nextRunAt = utc_now() - std::chrono::seconds(20);
  ASSERT_TRUE(save_automations({a}));
  const auto initialized = [&] { return fake_->received_method("initialize").size(); };

  test::ScopedEnv preload("LD_PRELOAD", test::preload_value(MORVET_SLOW_RENAME_LIB));
  test::ScopedEnv name("SLOW_RENAME_NAME", "messages.json");
  test::ScopedEnv ms("SLOW_RENAME_MS", "3000");
  test::Proc app = test::launch(home_, {"--start-in-tray"}, err_);
  ASSERT_TRUE(wait_listening());
  ASSERT_TRUE(test::wait_for([&] { return initialized() >= 1; }, 30s)) << "no pre-warm started";
  // The scheduler's first pass comes 12 s after the start.
  ASSERT_TRUE(test::wait_for([&] { return fake_->received_method("session/prompt").size() == 1; }, 40s))
      << "the scheduled run never sent its prompt\n"
      << test::read_file(err_);
  test::KeyedClient c(sock_, key());
  const std::string sid = c.result("session_create")["id"];
  ASSERT_EQ(c.result("session_connect", {{"sessionId", sid}})["state"], "ready") << test::read_file(err_);
  (void)c.result("session_send", {{"sessionId", sid}, {"text", "hello"}});
  // The prompt is saved before it is sent, on a journal whose renames take 3 s each, behind the scheduled
  // run's saves: on a loaded machine or under the sanitizers that outlasts the default wait.
  ASSERT_GE(c.wait_event(
                [&](const Json& e) {
                  return e["event"] == "session://stream" &&
                         e["payload"].value("text", "").find("so far") != std::string::npos;
                },
                0, 90s),
            0)
      << "the answer never streamed\n"
      << test::read_file(err_);
  ASSERT_EQ(post(line_call("chat job", "01HQUIT1")), ok_);
  ASSERT_TRUE(test::wait_for([&] { return bridge_agent_pids(*fake_, "chat job").size() == 1; }, 30s))
      << "the chat turn never started";
  ASSERT_EQ(initialized(), 3u) << "the pre-warm was taken or a run came twice";

  const auto quit_at = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(app.pid, SIGTERM), 0);
  EXPECT_EQ(app.wait_exit(60s), 0);
  const auto took = std::chrono::steady_clock::now() - quit_at;
  // One deadline of 10 s with room for a loaded machine, short of two deadlines one after the other.
  EXPECT_LT(took, 17s) << test::read_file(err_);

  bool prompt = false, answer = false, cut = false;
  for (const auto& r : load_messages(sid)) {
    prompt = prompt || (r.role == "user" && r.content == "hello");
    answer = answer || (r.role == "assistant" && r.content.find("the answer so far") != std::string::npos);
    cut = cut || r.marker == std::optional<std::string>("turn_cancelled");
  }
  EXPECT_TRUE(prompt) << "the prompt was not saved";
  EXPECT_TRUE(answer) << "the answer so far was not saved";
  EXPECT_TRUE(cut) << "the turn's end was not saved";
  std::optional<std::string> chat;
  for (const auto& m : load_sessions_index())
    if (m.title == "chat job") chat = m.id;
  ASSERT_TRUE(chat) << "the chat turn has no session";
  const auto chat_rows = load_messages(*chat);
  ASSERT_EQ(chat_rows.size(), 2u) << "the chat turn's message and reply were not saved";
  EXPECT_NE(chat_rows[0].content.find("chat job"), std::string::npos);
  EXPECT_EQ(chat_rows[1].role, "assistant");
}

// A quit while a chat turn runs, on a disk whose every journal rename takes 12 s, longer than the whole exit:
// the chat still hears that its turn stopped, and the exit ends at its deadline.
// The next start, on a disk that is fast again, says nothing more: the word was given once.
TEST_F(RemoteBridgeBinary, AChatTurnStoppedByAQuitWhoseSavesOutlastTheDeadlineIsToldItStopped) {
  configure(Json{{"cli", {{"-p *", {{"hang", true}}}}}});
  std::optional<test::ScopedEnv> preload(std::in_place, "LD_PRELOAD", test::preload_value(MORVET_SLOW_RENAME_LIB));
  std::optional<test::ScopedEnv> name(std::in_place, "SLOW_RENAME_NAME", "messages.json");
  std::optional<test::ScopedEnv> ms(std::in_place, "SLOW_RENAME_MS", "12000");
  test::Proc app = test::launch(home_, {"--start-in-tray"}, err_);
  ASSERT_TRUE(wait_listening());
  ASSERT_EQ(post(line_call("chat job", "01HDEADLINE1")), ok_);
  ASSERT_TRUE(test::wait_for([&] { return bridge_agent_pids(*fake_, "chat job").size() == 1; }, 30s))
      << "the chat turn never started";
  const auto quit_at = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(app.pid, SIGTERM), 0);
  EXPECT_EQ(app.wait_exit(60s), 0);
  const auto took = std::chrono::steady_clock::now() - quit_at;
  // The deadline, then the threads' and the runtime's last half seconds.
  EXPECT_LT(took, 10s + 3s) << test::read_file(err_);
  EXPECT_EQ(bridge_line_pushes(line_, "U1", "remote turn stopped"), 1u) << "the chat was never told its turn stopped\n"
                                                                        << test::read_file(err_);
  // Beside it: the chat's turn began with its acknowledgement, as always.
  EXPECT_EQ(bridge_line_pushes(line_, "U1", "…"), 1u);
  preload.reset();
  name.reset();
  ms.reset();
  test::Proc again = test::launch(home_, {"--start-in-tray"}, err_);
  ASSERT_TRUE(wait_listening());
  std::this_thread::sleep_for(2s);  // a window in which a second word would go out
  EXPECT_EQ(bridge_line_pushes(line_, "U1", "remote turn stopped"), 1u) << "the next start said it again";
  ASSERT_EQ(::kill(again.pid, SIGTERM), 0);
  EXPECT_EQ(again.wait_exit(30s), 0);
}

// A quit while a chat turn runs and a second message waits behind it, on a disk that turns slow as the
// quit begins: every rename of a journal and of the note of taken messages takes 12 s, longer than the
// whole exit. Each message has its word at the quit, and the next start, on a disk fast again, says
// neither again: the words were known as given though the note's rewrite never landed.
TEST_F(RemoteBridgeBinary, AQuitOnADiskTooSlowForTheNotesRewriteGivesEachWordOnceAcrossTheNextStart) {
  configure(Json{{"cli", {{"-p *", {{"hang", true}}}}}});
  const auto slow_disk = home_.root() / "slow-disk";
  std::optional<test::ScopedEnv> preload(std::in_place, "LD_PRELOAD", test::preload_value(MORVET_SLOW_RENAME_LIB));
  std::optional<test::ScopedEnv> name(std::in_place, "SLOW_RENAME_NAME", "messages.json,taken-messages.json");
  std::optional<test::ScopedEnv> ms(std::in_place, "SLOW_RENAME_MS", "12000");
  std::optional<test::ScopedEnv> arm(std::in_place, "SLOW_RENAME_ARM", slow_disk.string());
  test::Proc app = test::launch(home_, {"--start-in-tray"}, err_);
  ASSERT_TRUE(wait_listening());
  ASSERT_EQ(post(line_call("chat job", "01HSLOWNOTE1")), ok_);
  ASSERT_EQ(post(line_call("waiting job", "01HSLOWNOTE2")), ok_);
  ASSERT_TRUE(test::wait_for([&] { return bridge_agent_pids(*fake_, "chat job").size() == 1; }, 30s))
      << "the chat turn never started";
  const auto stopped = [&] { return bridge_line_pushes(line_, "U1", "remote turn stopped"); };
  const auto refused = [&] { return bridge_line_pushes(line_, "U1", "桥接已停止"); };
  test::write_file(slow_disk, "");
  const auto quit_at = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(app.pid, SIGTERM), 0);
  EXPECT_EQ(app.wait_exit(60s), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - quit_at, 10s + 3s) << test::read_file(err_);
  EXPECT_EQ(stopped(), 1u) << "the chat was never told its turn stopped\n" << test::read_file(err_);
  EXPECT_EQ(refused(), 1u) << "the waiting message was never refused\n" << test::read_file(err_);
  preload.reset();
  name.reset();
  ms.reset();
  arm.reset();
  test::Proc again = test::launch(home_, {"--start-in-tray"}, err_);
  ASSERT_TRUE(wait_listening());
  // The start gives what the note still holds its word at once: a window in which it would go out.
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(stopped(), 1u) << "the next start said it again";
  EXPECT_EQ(refused(), 1u) << "the next start refused it again";
  EXPECT_EQ(bridge_agent_pids(*fake_).size(), 1u) << "a message taken before the quit ran";
  ASSERT_EQ(::kill(again.pid, SIGTERM), 0);
  EXPECT_EQ(again.wait_exit(30s), 0);
}

// The note of taken messages as another writer of the home could leave it: entries for chats the user
// never talked to, running and waiting, five thousand of them, beside one of the user's chat whose turn a
// kill cut. Nothing goes to the strangers, the user's chat hears once that its turn stopped, and the
// bridge answers a new message at once.
TEST_F(RemoteBridgeBinary, APlantedNoteOfStrangersSendsThemNothingAndLeavesTheBridgeAnswering) {
  configure(Json{{"cli", {{"-p *", {{"stdout", "answered\n"}}}}}});
  const auto entry = [](const std::string& chat, bool running) {
    return Json{{"channel", "line"}, {"instance", "ln1"}, {"message", ""},    {"chat", chat},      {"chat_type", "p2p"},
                {"sender", chat},    {"mentioned", true}, {"in_line", false}, {"running", running}};
  };
  Json messages = Json::object();
  messages["0-0-0"] = entry("U1", true);
  for (int i = 1; i < 5000; ++i) messages[fmt::format("1-1-{:05}", i)] = entry(fmt::format("U9{}", i), i % 2 == 0);
  test::write_file(home_.app_home() / "remote" / "taken-messages.json", Json{{"messages", messages}}.dump());
  test::Proc app = test::launch(home_, {"--start-in-tray"}, err_);
  ASSERT_TRUE(wait_listening());
  const auto since = std::chrono::steady_clock::now();
  ASSERT_EQ(post(line_call("hello", "01HPILE1")), ok_);
  ASSERT_TRUE(test::wait_for([&] { return bridge_line_pushes(line_, "U1", "answered") == 1; }, 30s));
  EXPECT_LT(std::chrono::steady_clock::now() - since, 10s) << "the new message waited behind the pile";
  EXPECT_TRUE(test::wait_for([&] { return bridge_line_pushes(line_, "U1", "remote turn stopped") == 1; }, 30s));
  size_t to_strangers = 0;
  for (const auto& r : line_.requests("/v2/bot/message/push")) {
    const Json body = Json::parse(r.body, nullptr, false);
    to_strangers += body.is_object() && body.value("to", "").starts_with("U9") ? 1 : 0;
  }
  EXPECT_EQ(to_strangers, 0u);
  ASSERT_EQ(::kill(app.pid, SIGTERM), 0);
  EXPECT_EQ(app.wait_exit(30s), 0);
}

// A FIFO at each name of the notes the start reads back (a cut delete's, the temporaries' mark, the
// bridge's taken messages and delivery ids): nothing writes to them, and the start comes up all the same
// and answers a save and a chat message.
TEST_F(RemoteBridgeBinary, AFifoAtEachNotesNameLeavesTheStartUpAndASaveAnswered) {
  configure(Json{{"cli", {{"-p *", {{"stdout", "answered\n"}}}}}});
  const std::vector<std::filesystem::path> fifos = {
      home_.app_home() / "sessions" / ".s-fifo.deleting", home_.app_home() / "temporaries" / "mark",
      home_.app_home() / "remote" / "taken-messages.json", home_.app_home() / "remote" / "recent-deliveries.json"};
  for (const auto& f : fifos) {
    std::filesystem::create_directories(f.parent_path());
    std::filesystem::remove(f);  // the mark the test's own writes drew
    ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0) << f;
  }
  test::Proc app = test::launch(home_, {"--start-in-tray"}, err_);
  ASSERT_TRUE(test::wait_for([&] { return std::filesystem::exists(key_path_); }, 30s)) << test::read_file(err_);
  ASSERT_TRUE(wait_listening()) << test::read_file(err_);
  test::KeyedClient client(sock_, key());
  ASSERT_TRUE(client.connected());
  Json settings = client.result("settings_get");
  settings["theme"] = "dark";
  EXPECT_TRUE(client.call("settings_set", {{"settings", settings}}).contains("result"));
  ASSERT_EQ(post(line_call("hello", "01HFIFO1")), ok_);
  EXPECT_TRUE(test::wait_for([&] { return bridge_line_pushes(line_, "U1", "answered") == 1; }, 30s));
  // What the start only reads stays as it is (the bridge's notes are the app's to replace at their writes).
  for (const auto& f : {fifos[0], fifos[1]}) {
    struct stat st {};
    EXPECT_TRUE(::lstat(f.c_str(), &st) == 0 && S_ISFIFO(st.st_mode)) << f.string();
  }
  ASSERT_EQ(::kill(app.pid, SIGTERM), 0);
  EXPECT_EQ(app.wait_exit(30s), 0);
}

// The lists the bridge appends to (the settled notes beside the taken messages' note, the journal of
// recent delivery ids) made a hard link or a symbolic link of a user's file: a start and two genuine calls
// are answered, and the user's file keeps every byte and its link.
TEST_F(RemoteBridgeBinary, ALinkAtEachListTheBridgeAppendsToLeavesTheUsersFileAsItIs) {
  configure(Json{{"cli", {{"-p *", {{"stdout", "answered\n"}}}}}});
  std::filesystem::create_directories(home_.home());
  const auto user_file = home_.home() / "notes.txt";
  const std::string users = "my notes\nof many years\n";
  size_t answers = 0;
  for (const char* list : {"taken-messages.json.settled", "recent-deliveries.json.log"}) {
    for (const bool hard : {true, false}) {
      SCOPED_TRACE(std::string(list) + (hard ? ", a hard link" : ", a symbolic link"));
      test::write_file(user_file, users);
      const auto at = home_.app_home() / "remote" / list;
      std::filesystem::remove(at);
      if (hard) std::filesystem::create_hard_link(user_file, at);
      else std::filesystem::create_symlink(user_file, at);
      test::Proc app = test::launch(home_, {"--start-in-tray"}, err_);
      ASSERT_TRUE(wait_listening()) << test::read_file(err_);
      for (int call = 0; call < 2; ++call) {
        ASSERT_EQ(post(line_call("hello", fmt::format("01HLINK{}", answers))), ok_);
        ++answers;
        ASSERT_TRUE(test::wait_for([&] { return bridge_line_pushes(line_, "U1", "answered") == answers; }, 30s));
      }
      ASSERT_EQ(::kill(app.pid, SIGTERM), 0);
      EXPECT_EQ(app.wait_exit(30s), 0);
      EXPECT_EQ(test::read_file(user_file), users);
      if (hard) EXPECT_EQ(std::filesystem::hard_link_count(user_file), 2u);
      else EXPECT_TRUE(std::filesystem::is_symlink(at));
    }
  }
}

}  // namespace
}  // namespace morvet
