// A chat's disconnect, delete or project change ends that chat's connect at the step it is at, driven
// through the built binary over its bridge with the fake agent: waiting for a pre-warm still at its
// `initialize`, at a new agent's `initialize` (never answered, or answered after 3 s), at `session/new` on
// the pre-warmed agent. The act answers at once, the connect answers its chat disconnected, no agent of the
// chat runs on, a deleted chat is in no tier; a connect after it connects within the agent limit.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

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

// An act that ends a connect answers at once; a loaded 2-core machine is given this much.
constexpr double kEndingActBound = 3.0;

// Where the chat's connect waits when the act comes.
enum class ConnectStep { PrewarmAtInitialize, NewAtInitialize, NewAnswersInitializeLate, PrewarmedAtSessionNew };

const char* connect_step_name(ConnectStep s) {
  switch (s) {
    case ConnectStep::PrewarmAtInitialize: return "PrewarmSilentAtInitialize";
    case ConnectStep::NewAtInitialize: return "NewSilentAtInitialize";
    case ConnectStep::NewAnswersInitializeLate: return "NewAnswersInitializeAfter3s";
    case ConnectStep::PrewarmedAtSessionNew: return "PrewarmedSilentAtSessionNew";
  }
  return "?";
}

// The handshake answered at once, `initialize` after `initialize_ms` (never when negative), `session/new`
// never when `silent_new`; each prompt answered and ended.
Json connect_step_agent(int initialize_ms, bool silent_new) {
  Json answers = test::handshake_answers();
  Json steps = Json::array();
  if (initialize_ms != 0) {
    answers.erase("initialize");
    Json expect = {{"expect", "initialize"}};
    if (initialize_ms > 0) {
      expect["reply"] = Json::object();
      expect["delay_ms"] = initialize_ms;
    }
    steps.push_back(expect);
  }
  if (silent_new) {
    answers.erase("session/new");
    answers.erase("session/load");
  }
  for (int i = 0; i < 3; ++i) {
    const std::string id = "p" + std::to_string(i);
    steps.push_back(Json{{"expect", "session/prompt"}, {"save", id}});
    steps.push_back(Json{{"send", {{"jsonrpc", "2.0"}, {"id", "$" + id}, {"result", {{"stopReason", "end_turn"}}}}}});
  }
  answers["session/set_model"] = Json::object();
  return {{"version", "morvet 9.9.9"}, {"answer", answers}, {"steps", steps}, {"as_agent", {{"stay_at_eof", false}}}};
}

Json answering_connect_agent() { return connect_step_agent(0, false); }

// A text field of a snapshot, "" when it is null or absent.
std::string snapshot_text(const Json& snap, const char* key) {
  return snap.is_object() && snap.contains(key) && snap[key].is_string() ? snap[key].get<std::string>() : "";
}

struct EndingAct {
  const char* act;  // session_disconnect, session_delete or session_set_project
  ConnectStep step;
};

class ConnectEnds : public test::RealBinary, public ::testing::WithParamInterface<EndingAct> {
 protected:
  void SetUp() override {
    fake_ = std::make_unique<test::FakeAgent>(answering_connect_agent());
    ASSERT_TRUE(test::use_fake_agent(1));
    const auto launched = std::chrono::steady_clock::now();
    app_.emplace(launch_listening());
    client_.emplace(sock_, key());
    switch (GetParam().step) {
      case ConnectStep::PrewarmAtInitialize:
        // The pool's agent never answers its `initialize`: the connect waits for it.
        write_scenario(connect_step_agent(-1, false));
        (void)client_->result("session_prewarm");
        ASSERT_TRUE(wait_for([&] { return !fake_->readers_of("initialize").empty(); }, 30s)) << "no pre-warm began";
        pool_ = fake_->readers_of("initialize").front();
        break;
      case ConnectStep::NewAtInitialize:
      case ConnectStep::NewAnswersInitializeLate:
        // A pre-warm come up and then recycled, after the startup's own (2.5 s in): the pool stays empty.
        (void)client_->result("session_prewarm");
        ASSERT_TRUE(wait_for([&] { return test::read_file(err_).find("prewarm ready") != std::string::npos; }, 30s));
        std::this_thread::sleep_until(launched + 4s);
        (void)client_->result("agents_recycle_all");
        write_scenario(connect_step_agent(GetParam().step == ConnectStep::NewAtInitialize ? -1 : 3000, false));
        break;
      case ConnectStep::PrewarmedAtSessionNew:
        write_scenario(connect_step_agent(0, true));
        (void)client_->result("session_prewarm");
        ASSERT_TRUE(wait_for([&] { return test::read_file(err_).find("prewarm ready") != std::string::npos; }, 30s));
        break;
    }
    before_ = fake_->readers_of("initialize");
  }
  void TearDown() override {
    if (!app_) return;
    test::quit_with_every_chat_in_a_tier(app_, client_, err_);
  }
  void write_scenario(const Json& scenario) {
    std::ofstream(fake_->scenario_path(), std::ios::trunc) << scenario.dump();
  }
  // Waits until the connect of `sid` is at the case's step.
  bool at_step(const std::string& sid, size_t from) {
    switch (GetParam().step) {
      case ConnectStep::PrewarmAtInitialize:
        return client_->wait_event(
                   [&](const Json& e) {
                     const Json& p = e["payload"];
                     return e["event"] == "session://state" && p.is_object() && snapshot_text(p, "sessionId") == sid &&
                            snapshot_text(p, "state") == "connecting";
                   },
                   from, 30s) >= 0;
      case ConnectStep::NewAtInitialize:
      case ConnectStep::NewAnswersInitializeLate:
        return wait_for([&] { return fake_->readers_of("initialize").size() > before_.size(); }, 30s);
      case ConnectStep::PrewarmedAtSessionNew:
        return wait_for([&] { return !fake_->readers_of("session/new").empty(); }, 30s);
    }
    return false;
  }
  // The agents that were the connecting chat's: every one started for it, and the pre-warmed one it took.
  std::vector<pid_t> chats_agents() const {
    std::vector<pid_t> out;
    for (pid_t p : fake_->readers_of("initialize"))
      if (std::find(before_.begin(), before_.end(), p) == before_.end()) out.push_back(p);
    for (pid_t p : fake_->readers_of("session/new"))
      if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(p);
    return out;
  }
  std::set<std::string> chats_in_tiers() {
    const Json budget = client_->result("process_budget_snapshot");
    std::set<std::string> ids;
    for (const char* tier : {"liveSessionIds", "backgroundSessionIds", "parkedSessionIds"})
      for (const auto& id : budget[tier]) ids.insert(id.get<std::string>());
    return ids;
  }

  test::ScopedEnv no_mock_{"MORVET_GUI_ACP", std::nullopt};
  std::unique_ptr<test::FakeAgent> fake_;
  std::optional<Proc> app_;
  std::optional<KeyedClient> client_;
  std::optional<pid_t> pool_;
  std::vector<pid_t> before_;
};

TEST_P(ConnectEnds, TheActEndsItsChatsConnect) {
  const EndingAct c = GetParam();
  const bool deletes = std::string(c.act) == "session_delete";
  const std::string a = client_->result("session_create")["id"];
  const size_t from = client_->mark();
  const auto connect_began = std::chrono::steady_clock::now();
  auto connect = std::make_unique<test::CallOnItsOwn>(sock_, key(), "session_connect", Json{{"sessionId", a}});
  ASSERT_TRUE(at_step(a, from)) << "the connect never reached its step";
  std::this_thread::sleep_for(200ms);
  // Every agent started from here on answers: a connect the act missed would land.
  write_scenario(answering_connect_agent());

  Json args = Json::object();
  if (std::string(c.act) != "session_disconnect") args["id"] = a;
  const size_t started_before_act = fake_->readers_of("initialize").size();
  const auto act_began = std::chrono::steady_clock::now();
  test::CallOnItsOwn act(sock_, key(), c.act, args);
  EXPECT_TRUE(act.reply().contains("result")) << act.reply().dump();
  std::printf("[ figure ] %s at %s: %.2f s\n", c.act, connect_step_name(c.step), act.seconds());
  EXPECT_LT(act.seconds(), kEndingActBound) << c.act << " waited for the chat's connect";

  const Json reply = connect->reply();
  const double answered_after_act =
      connect->seconds() - std::chrono::duration<double>(act_began - connect_began).count();
  std::printf("[ figure ] its connect answered %.2f s after the act\n", answered_after_act);
  EXPECT_LT(answered_after_act, kEndingActBound) << "the ended connect went on";
  EXPECT_EQ(fake_->readers_of("initialize").size(), started_before_act) << "the ended connect started an agent";
  ASSERT_TRUE(reply.contains("result")) << reply.dump();
  EXPECT_EQ(snapshot_text(reply["result"], "sessionId"), a) << reply.dump();
  EXPECT_EQ(snapshot_text(reply["result"], "state"), "disconnected") << reply.dump();

  for (pid_t p : chats_agents())
    EXPECT_TRUE(wait_for([&] { return !test::process_running(p); }, 10s)) << "the chat's agent " << p << " runs on";
  if (pool_) {
    EXPECT_TRUE(test::process_running(*pool_)) << "the pool's own agent was ended";
  }

  const Json state = client_->result("session_get_state");
  if (deletes) {
    EXPECT_NE(snapshot_text(state, "sessionId"), a) << "the deleted chat is live: " << state.dump();
    EXPECT_FALSE(chats_in_tiers().contains(a)) << "the deleted chat is in a tier";
  } else {
    EXPECT_TRUE(snapshot_text(state, "sessionId") != a || snapshot_text(state, "state") == "disconnected")
        << state.dump();
  }
  // A while later nothing of the ended connect has come back.
  std::this_thread::sleep_for(1500ms);
  EXPECT_NE(snapshot_text(client_->result("session_get_state"), "state"), "ready");
  if (deletes) {
    EXPECT_FALSE(chats_in_tiers().contains(a)) << "the deleted chat came back in a tier";
  }

  // A connect after the act connects, within the limit of one agent: the ended connect holds none.
  const std::string next = deletes ? std::string(client_->result("session_create")["id"]) : a;
  test::CallOnItsOwn again(sock_, key(), "session_connect", Json{{"sessionId", next}});
  EXPECT_EQ(snapshot_text(again.reply()["result"], "state"), "ready") << again.reply().dump();
  std::printf("[ figure ] the connect after %s at %s: %.2f s\n", c.act, connect_step_name(c.step), again.seconds());
  const Json budget = client_->result("process_budget_snapshot");
  EXPECT_LE(budget.value("totalWarm", 99u), 1u) << budget.dump();
  if (deletes) {
    EXPECT_FALSE(chats_in_tiers().contains(a));
  }
}

std::vector<EndingAct> ending_acts() {
  std::vector<EndingAct> out;
  for (const char* act : {"session_delete", "session_disconnect", "session_set_project"})
    for (ConnectStep s : {ConnectStep::PrewarmAtInitialize, ConnectStep::NewAtInitialize,
                          ConnectStep::NewAnswersInitializeLate, ConnectStep::PrewarmedAtSessionNew})
      out.push_back(EndingAct{act, s});
  return out;
}

INSTANTIATE_TEST_SUITE_P(Acts, ConnectEnds, ::testing::ValuesIn(ending_acts()), [](const auto& info) {
  std::string act = info.param.act;
  act = act.substr(act.find('_') + 1);
  return act + "_" + connect_step_name(info.param.step);
});

}  // namespace
}  // namespace morvet
