// A chat's turns beside another client's acts, through the built binary over its bridge with the fake agent: a
// settings change that restarts the chat's agent ten times a second between its turns never makes a send after a
// finished turn fail; a disconnect while the chat streams, and its agent's kill in the background after it, leave
// the last live state told the state the tables hold (the state query's answer), never the chat still streaming in
// the slot.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "core/json.hpp"
#include "shell/real_binary.hpp"
#include "stores/settings.hpp"
#include "support/fake_agent.hpp"
#include "support/probes.hpp"
#include "support/temp_home.hpp"

namespace morvet {
namespace {

using namespace std::chrono_literals;
using test::KeyedClient;
using test::Proc;
using test::wait_for;

constexpr int kTurns = 24;

// Each prompt answered with a chunk, then ended; an agent that a restart ended is started again from its first.
Json answering_agent() {
  Json steps = Json::array();
  for (int i = 0; i < kTurns; ++i) {
    for (const Json& step : test::answered_prompt("p" + std::to_string(i), "answer")) steps.push_back(step);
  }
  return {{"version", "morvet 9.9.9"},
          {"answer", test::handshake_answers()},
          {"steps", steps},
          {"as_agent", {{"stay_at_eof", false}}}};
}

// Each prompt answered with a chunk every 100 ms, far longer than the test runs; the agent waits to be killed.
Json streaming_agent() {
  Json steps = Json::array({Json{{"expect", "session/prompt"}}});
  for (int i = 0; i < 600; ++i) {
    steps.push_back(
        {{"send",
          {{"jsonrpc", "2.0"},
           {"method", "session/update"},
           {"params",
            {{"sessionId", "agent-1"},
             {"update",
              {{"sessionUpdate", "agent_message_chunk"}, {"content", {{"type", "text"}, {"text", "k "}}}}}}}}}});
    steps.push_back({{"sleep_ms", 100}});
  }
  return {{"version", "morvet 9.9.9"},
          {"answer", test::handshake_answers()},
          {"steps", steps},
          {"as_agent", {{"stay_at_eof", false}}}};
}

class BesideOtherClients : public test::RealBinary {
 protected:
  // The app on `scenario`, with an agent limit of 2.
  void launch(const Json& scenario) {
    fake_ = std::make_unique<test::FakeAgent>(scenario);
    ASSERT_TRUE(test::use_fake_agent(2));
    app_.emplace(launch_listening());
    client_.emplace(sock_, key());
  }
  void TearDown() override {
    if (!app_) return;
    test::quit_with_every_chat_in_a_tier(app_, client_, err_);
  }
  // A new chat connected, its id.
  std::string connected_chat() {
    const std::string sid = client_->result("session_create")["id"];
    EXPECT_EQ(client_->result("session_connect", {{"sessionId", sid}})["state"], "ready");
    return sid;
  }
  // Sends kTurns prompts one after another, each once the one before has been told ended; the first refusal.
  std::optional<std::string> send_turns(const std::string& sid) {
    for (int i = 0; i < kTurns; ++i) {
      const Json reply = client_->call("session_send", {{"sessionId", sid}, {"text", "go " + std::to_string(i)}}, 60s);
      if (!reply.contains("result")) return "turn " + std::to_string(i) + ": " + reply.dump();
      // The turn's end is the chat's first state past its last "streaming", which the send told before it answered.
      const auto state_of = [&](const Json& e) {
        return e["event"] == "session://state" && e["payload"].value("sessionId", Json()) == Json(sid)
                   ? e["payload"].value("state", "")
                   : std::string();
      };
      size_t from = 0;
      for (size_t at = 0; at < client_->events().size(); ++at)
        if (state_of(client_->events()[at]) == "streaming") from = at + 1;
      const long ended = client_->wait_event(
          [&](const Json& e) {
            const std::string state = state_of(e);
            return !state.empty() && state != "streaming";
          },
          from, 60s);
      if (ended < 0) return "turn " + std::to_string(i) + " was never told ended";
      // Restarts come in the pause between turns, as they come while the user reads the answer: pauses of every length
      // up to a restart's period, so that sends meet each step of one.
      std::this_thread::sleep_for(pause_ * (i % 4));
    }
    return std::nullopt;
  }

  // The last live state the client was told once it has been quiet a while, next to the state query's answer.
  void expect_last_state_is_the_tables(const char* after) {
    const auto last_state = [&]() -> Json {
      for (auto it = client_->events().rbegin(); it != client_->events().rend(); ++it)
        if ((*it)["event"] == "session://state") return (*it)["payload"];
      return Json();
    };
    // Events still on their way are read by the calls the wait makes.
    Json told;
    for (int quiet = 0; quiet < 3;) {
      std::this_thread::sleep_for(300ms);
      (void)client_->call("process_budget_snapshot");
      const Json now = last_state();
      quiet = now == told ? quiet + 1 : 0;
      told = now;
    }
    const Json table = client_->result("session_get_state");
    EXPECT_EQ(told.value("sessionId", Json()), table.value("sessionId", Json())) << after << ": " << told.dump();
    EXPECT_EQ(told.value("state", ""), table.value("state", "")) << after << ": " << told.dump();
  }

  std::chrono::milliseconds pause_{0};
  test::ScopedEnv no_mock_{"MORVET_GUI_ACP", std::nullopt};
  std::unique_ptr<test::FakeAgent> fake_;
  std::optional<Proc> app_;
  std::optional<KeyedClient> client_;
};

// A second client flips the effort (which restarts the live agent) every 100 ms while the first sends turn after
// turn: no send is refused, and the turns were sent beside restarts (more than one agent came up).
TEST_F(BesideOtherClients, ASendAfterAFinishedTurnIsNeverRefused) {
  launch(answering_agent());
  const std::string sid = connected_chat();
  if (HasFailure()) return;
  pause_ = 40ms;
  std::atomic<bool> done{false};
  std::thread flipper([&] {
    KeyedClient other(sock_, key());
    for (int i = 0; !done; ++i) {
      (void)other.call("composer_prefs_set", {{"effort", i % 2 ? "high" : "low"}}, 30s);
      std::this_thread::sleep_for(100ms);
    }
  });
  const std::optional<std::string> refused = send_turns(sid);
  done = true;
  flipper.join();
  EXPECT_FALSE(refused) << *refused;
  EXPECT_GT(fake_->readers_of("initialize").size(), 1u) << "no restart came between the turns";
}

// The neighbouring case: with no settings change the same turns all run on the one agent.
TEST_F(BesideOtherClients, TurnsWithoutASettingsChangeRunOnOneAgent) {
  launch(answering_agent());
  const std::string sid = connected_chat();
  if (HasFailure()) return;
  const std::optional<std::string> refused = send_turns(sid);
  EXPECT_FALSE(refused) << *refused;
  EXPECT_EQ(fake_->readers_of("session/prompt").size(), 1u);
}

// The live chat streams when another client disconnects it: the last live state told is the tables' then, and again
// once its agent is killed in the background.
TEST_F(BesideOtherClients, ADisconnectMidStreamAndAKillInTheBackground) {
  launch(streaming_agent());
  const std::string sid = connected_chat();
  if (HasFailure()) return;
  const size_t from = client_->mark();
  ASSERT_TRUE(client_->call("session_send", {{"sessionId", sid}, {"text", "go"}}, 60s).contains("result"));
  ASSERT_GE(client_->wait_event(test::streams_in(sid), from, 60s), 0) << "the chat was never answered";
  {
    KeyedClient other(sock_, key());
    EXPECT_TRUE(other.call("session_disconnect").contains("result"));
  }
  expect_last_state_is_the_tables("the disconnect");
  // The chat streams on in the background: its agent still runs, then is killed there.
  const std::vector<pid_t> agents = fake_->readers_of("session/prompt");
  ASSERT_EQ(agents.size(), 1u);
  EXPECT_TRUE(test::process_running(agents.front()));
  ASSERT_EQ(::kill(agents.front(), SIGKILL), 0);
  ASSERT_TRUE(wait_for([&] { return !test::process_running(agents.front()); }, 10s));
  expect_last_state_is_the_tables("the kill");
}

}  // namespace
}  // namespace morvet
