// The last live state each client is told, through the built binary over its bridge with the fake agent: after a
// disconnect from another client while the chat streams, and after that chat's agent is killed in the background,
// it is the state the tables hold (the state query's answer), never the chat still streaming in the slot.
#include <gtest/gtest.h>
#include <signal.h>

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

class LastStates : public test::RealBinary {
 protected:
  void SetUp() override {
    fake_ = std::make_unique<test::FakeAgent>(streaming_agent());
    ASSERT_TRUE(update_settings([&](AppSettings& s) {
      s.manualCliPath = test::fake_agent_path().string();
      s.maxConcurrentAgents = 2;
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

  test::ScopedEnv no_mock_{"MORVET_GUI_ACP", std::nullopt};
  std::unique_ptr<test::FakeAgent> fake_;
  std::optional<Proc> app_;
  std::optional<KeyedClient> client_;
};

TEST_F(LastStates, ADisconnectMidStreamAndAKillInTheBackground) {
  const std::string sid = client_->result("session_create")["id"];
  ASSERT_EQ(client_->result("session_connect", {{"sessionId", sid}})["state"], "ready");
  const size_t from = client_->mark();
  ASSERT_TRUE(client_->call("session_send", {{"sessionId", sid}, {"text", "go"}}, 60s).contains("result"));
  ASSERT_GE(
      client_->wait_event(
          [&](const Json& e) { return e["event"] == "session://stream" && e["payload"].value("sessionId", "") == sid; },
          from, 60s),
      0)
      << "the chat was never answered";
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
