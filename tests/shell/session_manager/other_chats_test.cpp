// One chat's agent that never answers `session/new`, driven through the built binary over its bridge with the
// fake agent: the other chats' connects, sends, the state query and the budget view answer beside it; a
// disconnect, delete or project change of that chat, and a recycle of every agent, end its connect (its
// agent ended, its state told) and answer at once.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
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

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::KeyedClient;
using test::Proc;
using test::wait_for;

// What an act beside the silent agent may take on a loaded 2-core machine; the agent's own wait is 45 s.
constexpr auto kBesideBound = 10s;

// The handshake answered at once except `session/new` (and its resume), which is never answered.
Json silent_at_new_agent() {
  Json answers = test::handshake_answers();
  answers.erase("session/new");
  answers.erase("session/load");
  return {{"version", "morvet 9.9.9"}, {"answer", answers}, {"as_agent", {{"stay_at_eof", false}}}};
}

// The handshake answered at once; each prompt answered "answer" and ended.
Json answering_at_new_agent() {
  Json steps = Json::array();
  for (int i = 0; i < 3; ++i) {
    const std::string id = "p" + std::to_string(i);
    steps.push_back(Json{{"expect", "session/prompt"}, {"save", id}});
    steps.push_back(Json{{"send", {{"jsonrpc", "2.0"}, {"id", "$" + id}, {"result", {{"stopReason", "end_turn"}}}}}});
  }
  Json answers = test::handshake_answers();
  answers["session/set_model"] = Json::object();
  return {{"version", "morvet 9.9.9"}, {"answer", answers}, {"steps", steps}, {"as_agent", {{"stay_at_eof", false}}}};
}

class SilentConnect : public test::RealBinary, public ::testing::WithParamInterface<bool> {
 protected:
  // The app with the startup pre-warm come up on the silent agent; a cold connect (the parameter) finds
  // the pool emptied, a warm one opens its chat on the pre-warmed process.
  void SetUp() override {
    fake_ = std::make_unique<test::FakeAgent>(silent_at_new_agent());
    ASSERT_TRUE(test::use_fake_agent(4));
    app_.emplace(launch_listening());
    client_.emplace(sock_, key());
    (void)client_->result("session_prewarm");
    ASSERT_TRUE(wait_for([&] { return test::read_file(err_).find("prewarm ready") != std::string::npos; }, 30s))
        << "no pre-warmed agent came up";
    if (GetParam()) (void)client_->result("agents_recycle_all");
  }
  void TearDown() override {
    if (!app_) return;
    test::quit_with_every_chat_in_a_tier(app_, client_, err_);
  }
  // Chat A's connect, under way on its own connection once its agent has read `session/new`; the agents
  // started after it answer.
  std::unique_ptr<test::CallOnItsOwn> connect_silent(const std::string& sid) {
    auto call = std::make_unique<test::CallOnItsOwn>(sock_, key(), "session_connect", Json{{"sessionId", sid}});
    EXPECT_TRUE(wait_for([&] { return !fake_->readers_of("session/new").empty(); }, 30s))
        << "the silent agent never read session/new";
    std::ofstream(fake_->scenario_path(), std::ios::trunc) << answering_at_new_agent().dump();
    return call;
  }
  pid_t silent_pid() const { return fake_->readers_of("session/new").front(); }

  test::ScopedEnv no_mock_{"MORVET_GUI_ACP", std::nullopt};
  std::unique_ptr<test::FakeAgent> fake_;
  std::optional<Proc> app_;
  std::optional<KeyedClient> client_;
};

// Another chat's connect and send, the state query and the budget view, each beside chat A's connect; then
// A's connect, whose chat another connect took out of the slot, answers without its agent.
TEST_P(SilentConnect, OtherChatsActsAnswerBesideIt) {
  const std::string a = client_->result("session_create")["id"];
  const std::string b = client_->result("session_create")["id"];
  auto connect_a = connect_silent(a);
  std::this_thread::sleep_for(300ms);
  struct Beside {
    const char* name;
    Json args;
  };
  for (const Beside& act :
       {Beside{"session_get_state", Json::object()}, Beside{"process_budget_snapshot", Json::object()},
        Beside{"session_connect", Json{{"sessionId", b}}},
        Beside{"session_send", Json{{"sessionId", b}, {"text", "go"}}}}) {
    test::CallOnItsOwn call(sock_, key(), act.name, act.args);
    const Json reply = call.reply();
    EXPECT_TRUE(reply.contains("result")) << act.name << ": " << reply.dump();
    EXPECT_LT(call.seconds(), std::chrono::duration<double>(kBesideBound).count()) << act.name;
    std::printf("[ figure ] %s beside a silent connect: %.2f s\n", act.name, call.seconds());
  }
  EXPECT_LT(connect_a->seconds(), std::chrono::duration<double>(kBesideBound + 2s).count());
  const Json a_reply = connect_a->reply();
  EXPECT_NE(a_reply["result"].value("state", ""), "ready") << a_reply.dump();
  EXPECT_TRUE(wait_for([&] { return !test::process_running(silent_pid()); }, 10s)) << "chat A's agent runs on";
}

// The acts of chat A itself that end its connect: each answers at once, and so does the connect, its agent
// ended and its chat not shown ready.
TEST_P(SilentConnect, ItsChatsOwnActsEndIt) {
  struct Own {
    const char* name;
    const char* id_key;
  };
  for (const Own& act : {Own{"session_disconnect", nullptr}, Own{"session_delete", "id"},
                         Own{"session_set_project", "id"}, Own{"agents_recycle_all", nullptr}}) {
    SCOPED_TRACE(act.name);
    const std::string a = client_->result("session_create")["id"];
    const size_t readers = fake_->readers_of("session/new").size();
    std::ofstream(fake_->scenario_path(), std::ios::trunc) << silent_at_new_agent().dump();
    auto connect_a = std::make_unique<test::CallOnItsOwn>(sock_, key(), "session_connect", Json{{"sessionId", a}});
    ASSERT_TRUE(wait_for([&] { return fake_->readers_of("session/new").size() > readers; }, 30s))
        << "the silent agent never read session/new";
    const pid_t pid = fake_->readers_of("session/new").back();
    Json args = Json::object();
    if (act.id_key) args[act.id_key] = a;
    test::CallOnItsOwn call(sock_, key(), act.name, args);
    EXPECT_TRUE(call.reply().contains("result")) << call.reply().dump();
    EXPECT_LT(call.seconds(), std::chrono::duration<double>(kBesideBound).count());
    std::printf("[ figure ] %s of the connecting chat: %.2f s, its connect %.2f s\n", act.name, call.seconds(),
                connect_a->seconds());
    EXPECT_LT(connect_a->seconds(), std::chrono::duration<double>(kBesideBound).count());
    const Json a_reply = connect_a->reply();
    if (a_reply.contains("result")) {
      EXPECT_NE(a_reply["result"].value("state", ""), "ready") << a_reply.dump();
    }
    EXPECT_TRUE(wait_for([&] { return !test::process_running(pid); }, 10s)) << "chat A's agent runs on";
    // The state query afterwards says no chat is connecting.
    EXPECT_NE(client_->result("session_get_state").value("state", ""), "connecting");
  }
}

// ---- agents that end while their chats' saves are slow ----

// Each prompt answered with one chunk, then nothing until the agent is killed.
Json one_chunk_agent() {
  Json chunk = {
      {"jsonrpc", "2.0"},
      {"method", "session/update"},
      {"params",
       {{"sessionId", "agent-1"},
        {"update", {{"sessionUpdate", "agent_message_chunk"}, {"content", {{"type", "text"}, {"text", "part"}}}}}}}};
  Json answers = test::handshake_answers();
  return {{"version", "morvet 9.9.9"},
          {"answer", answers},
          {"steps", Json::array({Json{{"expect", "session/prompt"}}, Json{{"send", chunk}}})},
          {"as_agent", {{"stay_at_eof", false}}}};
}

// How many chats' agents are killed at once, and how long each save of a chat's messages takes.
struct SlowEnds {
  int chats;
  const char* rename_ms;
};

class EndedOnASlowDiskAtOnce : public test::FakeAgentBinary, public ::testing::WithParamInterface<SlowEnds> {};

// Chats' turns run in the background when their agents are killed at once, every save of a chat's messages
// slow: each cut turn is saved after its chat left the tables, so another chat's connect, its send and the
// budget view wait for none of those saves; the cut turns are saved all the same.
TEST_P(EndedOnASlowDiskAtOnce, AnotherChatsActsWaitForNoCutTurnsSave) {
  const SlowEnds ends = GetParam();
  // The killed chats' folders turn slow, the others' stay as they are: what the other chat waits for is
  // theirs alone, never its own saves.
  const fs::path arm = home_.root() / "slow-chats";
  fake_ = std::make_unique<test::FakeAgent>(one_chunk_agent());
  ASSERT_TRUE(test::use_fake_agent(8));
  {
    test::ScopedEnv preload("LD_PRELOAD", test::preload_value(MORVET_SLOW_RENAME_LIB));
    test::ScopedEnv name("SLOW_RENAME_NAME", "messages.json");
    test::ScopedEnv slow("SLOW_RENAME_MS", ends.rename_ms);
    test::ScopedEnv armed("SLOW_RENAME_ARM", arm.string());
    app_.emplace(launch_listening());
  }
  client_.emplace(sock_, key());
  std::vector<std::string> chats;
  for (int i = 0; i < ends.chats; ++i) {
    const std::string sid = client_->result("session_create")["id"];
    ASSERT_EQ(client_->result("session_connect", {{"sessionId", sid}})["state"], "ready");
    const size_t from = client_->mark();
    ASSERT_TRUE(client_->call("session_send", {{"sessionId", sid}, {"text", "go"}}, 60s).contains("result"));
    ASSERT_GE(client_->wait_event(test::streams_in(sid, "part"), from, 30s), 0)
        << "chat " << i << " was never answered";
    chats.push_back(sid);
  }
  // The last one leaves the slot too: every turn runs in the background.
  const std::string idle = client_->result("session_create")["id"];
  ASSERT_EQ(client_->result("session_connect", {{"sessionId", idle}})["state"], "ready");
  const std::vector<pid_t> agents = fake_->readers_of("session/prompt");
  ASSERT_EQ(agents.size(), static_cast<size_t>(ends.chats));
  // Each answer's streaming save has landed before the agents are killed: the kill meets no save held in
  // its rename, so what the connect below may wait for is the cut turns' saves alone.
  const auto journal_of = [&](const std::string& sid) {
    return test::read_file(home_.app_home() / "sessions" / sid / "messages.json");
  };
  for (const auto& sid : chats)
    ASSERT_TRUE(wait_for([&] { return journal_of(sid).find("part") != std::string::npos; }, 90s))
        << "chat " << sid << "'s answer was never saved";
  {
    std::ofstream folders(arm);
    for (const auto& sid : chats) folders << fs::canonical(home_.app_home() / "sessions" / sid).string() << "\n";
  }
  for (pid_t pid : agents) ASSERT_EQ(::kill(pid, SIGKILL), 0);
  std::this_thread::sleep_for(500ms);
  const std::string other = client_->result("session_create")["id"];
  test::CallOnItsOwn connect(sock_, key(), "session_connect", Json{{"sessionId", other}});
  EXPECT_EQ(connect.reply()["result"].value("state", ""), "ready") << connect.reply().dump();
  std::printf("[ figure ] another chat's connect beside %d cut turns' saves: %.2f s\n", ends.chats, connect.seconds());
  EXPECT_LT(connect.seconds(), 5.0) << "the connect waited for the cut turns' saves";
  {
    test::CallOnItsOwn send(sock_, key(), "session_send", Json{{"sessionId", other}, {"text", "go"}});
    test::CallOnItsOwn budget(sock_, key(), "process_budget_snapshot", Json::object());
    for (auto& [name, call] : {std::pair<const char*, test::CallOnItsOwn*>{"session_send", &send},
                               std::pair<const char*, test::CallOnItsOwn*>{"process_budget_snapshot", &budget}}) {
      EXPECT_TRUE(call->reply().contains("result")) << name << ": " << call->reply().dump();
      std::printf("[ figure ] another chat's %s beside %d cut turns' saves: %.2f s\n", name, ends.chats,
                  call->seconds());
      EXPECT_LT(call->seconds(), 5.0) << name << " waited for the cut turns' saves";
    }
  }
  // Each cut turn is saved: its answer so far and its end (two slow saves a chat, on a busy machine one
  // after another).
  const auto saved_by = std::chrono::steady_clock::now() + 150s;
  for (const auto& sid : chats) {
    EXPECT_TRUE(wait_for(
        [&] {
          const std::string rows = journal_of(sid);
          return rows.find("part") != std::string::npos && rows.find("turn_cancelled") != std::string::npos;
        },
        std::chrono::duration_cast<std::chrono::milliseconds>(saved_by - std::chrono::steady_clock::now())))
        << "chat " << sid << "'s cut turn was not saved";
  }
}

INSTANTIATE_TEST_SUITE_P(Kills, EndedOnASlowDiskAtOnce, ::testing::Values(SlowEnds{3, "8000"}, SlowEnds{6, "3500"}),
                         [](const auto& info) { return std::to_string(info.param.chats) + "Chats"; });

INSTANTIATE_TEST_SUITE_P(ColdOrWarm, SilentConnect, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "cold" : "prewarmed"; });

}  // namespace
}  // namespace morvet
