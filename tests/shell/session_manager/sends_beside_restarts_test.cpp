// Sends to a chat whose agent a second client's settings change restarts ten times a second, through the built
// binary over its bridge with the fake agent: a send after the chat's turn has ended is never refused as if that
// turn still ran; it runs on the agent it finds, or on the one the restart brings up.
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

constexpr int kTurns = 24;

// Each prompt answered with a chunk, then ended; an agent that a restart ended is started again from its first.
Json answering_agent() {
  Json steps = Json::array();
  for (int i = 0; i < kTurns; ++i) {
    const std::string id = "p" + std::to_string(i);
    steps.push_back(Json{{"expect", "session/prompt"}, {"save", id}});
    steps.push_back(Json{
        {"send",
         {{"jsonrpc", "2.0"},
          {"method", "session/update"},
          {"params",
           {{"sessionId", "agent-1"},
            {"update",
             {{"sessionUpdate", "agent_message_chunk"}, {"content", {{"type", "text"}, {"text", "answer"}}}}}}}}}});
    steps.push_back(Json{{"send", {{"jsonrpc", "2.0"}, {"id", "$" + id}, {"result", {{"stopReason", "end_turn"}}}}}});
  }
  return {{"version", "morvet 9.9.9"},
          {"answer", test::handshake_answers()},
          {"steps", steps},
          {"as_agent", {{"stay_at_eof", false}}}};
}

class SendsBesideRestarts : public test::RealBinary {
 protected:
  void SetUp() override {
    fake_ = std::make_unique<test::FakeAgent>(answering_agent());
    ASSERT_TRUE(update_settings([&](AppSettings& s) {
      s.manualCliPath = test::fake_agent_path().string();
      s.maxConcurrentAgents = 4;
      return Status{};
    }));
    app_.emplace(launch_listening());
    client_.emplace(sock_, key());
  }
  void TearDown() override {
    if (!app_) return;
    client_.reset();
    EXPECT_EQ(::kill(app_->pid, SIGTERM), 0);
    EXPECT_EQ(app_->wait_exit(30s), 0);
    EXPECT_EQ(test::read_file(err_).find("in no tier"), std::string::npos) << test::read_file(err_);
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

  std::chrono::milliseconds pause_{0};
  test::ScopedEnv no_mock_{"MORVET_GUI_ACP", std::nullopt};
  std::unique_ptr<test::FakeAgent> fake_;
  std::optional<Proc> app_;
  std::optional<KeyedClient> client_;
};

// A second client flips the effort (which restarts the live agent) every 100 ms while the first sends turn after
// turn: no send is refused, and the turns were sent beside restarts (more than one agent came up).
TEST_F(SendsBesideRestarts, ASendAfterAFinishedTurnIsNeverRefused) {
  const std::string sid = client_->result("session_create")["id"];
  ASSERT_EQ(client_->result("session_connect", {{"sessionId", sid}})["state"], "ready");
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
TEST_F(SendsBesideRestarts, TurnsWithoutASettingsChangeRunOnOneAgent) {
  const std::string sid = client_->result("session_create")["id"];
  ASSERT_EQ(client_->result("session_connect", {{"sessionId", sid}})["state"], "ready");
  const std::optional<std::string> refused = send_turns(sid);
  EXPECT_FALSE(refused) << *refused;
  EXPECT_EQ(fake_->readers_of("session/prompt").size(), 1u);
}

}  // namespace
}  // namespace morvet
