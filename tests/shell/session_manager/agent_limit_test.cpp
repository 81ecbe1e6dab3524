// Chats opened one after another through the built binary with the fake agent: after every connect the
// agent processes kept for chats stay within `maxConcurrentAgents` (the one pre-warmed process beside
// them), the parked chats that made room recycled with their events, whether each chat was opened after
// the answer before it or while it streamed.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/json.hpp"
#include "shell/real_binary.hpp"
#include "stores/settings.hpp"
#include "support/fake_agent.hpp"
#include "support/temp_home.hpp"

namespace morvet {
namespace {

using namespace std::chrono_literals;
using test::KeyedClient;
using test::Proc;
using test::wait_for;

constexpr uint32_t kAgentLimit = 3;
constexpr int kChats = 7;

Json limit_test_chunk(const std::string& text) {
  return {{"jsonrpc", "2.0"},
          {"method", "session/update"},
          {"params",
           {{"sessionId", "agent-1"},
            {"update", {{"sessionUpdate", "agent_message_chunk"}, {"content", {{"type", "text"}, {"text", text}}}}}}}};
}

// An agent that answers each of a few prompts with "answer", its turn ending `answer_for` after the text.
Json answering_agent(std::chrono::milliseconds answer_for) {
  Json steps = Json::array();
  for (int i = 0; i < 3; ++i) {
    const std::string id = "p" + std::to_string(i);
    steps.push_back(Json{{"expect", "session/prompt"}, {"save", id}});
    steps.push_back(Json{{"send", limit_test_chunk("answer")}});
    steps.push_back(Json{{"sleep_ms", answer_for.count()}});
    steps.push_back(Json{{"send", {{"jsonrpc", "2.0"}, {"id", "$" + id}, {"result", {{"stopReason", "end_turn"}}}}}});
  }
  return {{"version", "morvet 9.9.9"}, {"answer", test::handshake_answers()}, {"steps", steps}};
}

// A text field of an event's payload; empty when it is missing or null (a snapshot of no session).
std::string payload_text(const Json& ev, const char* key) {
  const Json& p = ev["payload"];
  return p.is_object() && p.contains(key) && p[key].is_string() ? p[key].get<std::string>() : std::string();
}

bool is_event(const Json& ev, const std::string& name, const std::string& sid) {
  return ev["event"] == name && payload_text(ev, "sessionId") == sid;
}

bool answer_streams(const Json& ev, const std::string& sid) {
  return is_event(ev, "session://stream", sid) && payload_text(ev, "text").find("answer") != std::string::npos;
}

// The chat's turn has ended: it is ready again, live (a state) or in the background (a runtime snapshot).
bool ended_ready(const Json& ev, const std::string& sid) {
  return (is_event(ev, "session://state", sid) || is_event(ev, "session://runtime", sid)) &&
         payload_text(ev, "state") == "ready";
}

// True while the process runs (a zombie has ended).
bool agent_runs_still(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  const std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const size_t name_end = text.rfind(')');
  return name_end != std::string::npos && name_end + 2 < text.size() && text[name_end + 2] != 'Z';
}

class AgentLimit : public test::RealBinary {
 protected:
  void start(std::chrono::milliseconds answer_for) {
    fake_ = std::make_unique<test::FakeAgent>(answering_agent(answer_for));
    ASSERT_TRUE(update_settings([&](AppSettings& s) {
      s.manualCliPath = test::fake_agent_path().string();
      s.maxConcurrentAgents = kAgentLimit;
      return Status{};
    }));
    app_.emplace(launch_listening());
    client_.emplace(sock_, key());
    // Each chat is to find a pre-warmed agent, as after any warm reuse.
    (void)client_->result("session_prewarm");
    ASSERT_TRUE(wait_for([&] { return test::read_file(err_).find("prewarm ready") != std::string::npos; }, 30s))
        << "no pre-warmed agent came up";
  }
  void TearDown() override {
    if (!app_) return;
    client_.reset();
    EXPECT_EQ(::kill(app_->pid, SIGTERM), 0);
    EXPECT_EQ(app_->wait_exit(30s), 0);
  }
  // The agent processes still running, as each recorded itself at its "initialize".
  size_t running_agents() const {
    size_t n = 0;
    std::istringstream in(test::read_file(fake_->record_path()));
    for (std::string line; std::getline(in, line);) {
      const Json j = Json::parse(line, nullptr, false);
      if (j.is_object() && j.contains("agent") && agent_runs_still(j["agent"].get<pid_t>())) ++n;
    }
    return n;
  }
  std::string connected_chat() {
    const std::string sid = client_->result("session_create")["id"];
    const Json connected = client_->result("session_connect", {{"sessionId", sid}});
    EXPECT_EQ(connected["state"], "ready") << connected.dump();
    return sid;
  }
  // Within the limit once the chat `n` has connected: the chats' tiers by the app's own count, and the
  // processes alive, which may add the pre-warmed one (recycled processes are ended before the connect
  // returns; a kill still under way is given a moment).
  void expect_within_limit(int n) {
    const Json budget = client_->result("process_budget_snapshot");
    EXPECT_LE(budget.value("totalWarm", 99u), kAgentLimit) << "after chat " << n << ": " << budget.dump();
    EXPECT_TRUE(wait_for([&] { return running_agents() <= kAgentLimit + 1; }, 30s))
        << "after chat " << n << ": " << running_agents() << " agent processes run";
  }
  // Every parked chat that made room was recycled once, with reason "capacity", and is in no tier now.
  void expect_recycled_for_capacity(const std::vector<std::string>& chats) {
    const Json budget = client_->result("process_budget_snapshot");
    std::set<std::string> kept;
    for (const char* tier : {"liveSessionIds", "backgroundSessionIds", "parkedSessionIds"})
      for (const auto& id : budget[tier]) kept.insert(id.get<std::string>());
    // A recycle's event may still be on its way behind the snapshot's reply on a loaded machine: the
    // events are read until as many recycles came as chats left the tiers, or for a bound far above that.
    const auto is_recycle = [](const Json& e) { return e["event"] == "session://idle_recycled"; };
    const auto recycles_seen = [&] {
      return static_cast<size_t>(std::count_if(client_->events().begin(), client_->events().end(), is_recycle));
    };
    while (recycles_seen() < chats.size() - kept.size())
      if (client_->wait_event(is_recycle, client_->mark(), 30s) < 0) break;
    std::multiset<std::string> recycled;
    for (const auto& ev : client_->events()) {
      if (ev["event"] != "session://idle_recycled") continue;
      EXPECT_EQ(payload_text(ev, "reason"), "capacity") << ev.dump();
      recycled.insert(payload_text(ev, "sessionId"));
    }
    EXPECT_EQ(recycled.size(), chats.size() - kept.size()) << budget.dump();
    for (const auto& id : recycled) {
      EXPECT_EQ(recycled.count(id), 1u) << id;
      EXPECT_EQ(kept.count(id), 0u) << id;
    }
    for (const auto& ev : client_->events()) EXPECT_NE(ev["event"], "session://process_limit") << ev.dump();
  }

  test::ScopedEnv no_mock_{"MORVET_GUI_ACP", std::nullopt};
  std::unique_ptr<test::FakeAgent> fake_;
  std::optional<Proc> app_;
  std::optional<KeyedClient> client_;
};

TEST_F(AgentLimit, ChatsOpenedAfterEachAnswerKeepWithinTheLimit) {
  start(0ms);
  std::vector<std::string> chats;
  for (int n = 1; n <= kChats; ++n) {
    const std::string sid = connected_chat();
    chats.push_back(sid);
    expect_within_limit(n);
    const size_t from = client_->mark();
    EXPECT_TRUE(client_->result("session_send", {{"sessionId", sid}, {"text", "go"}}).is_object());
    const long text = client_->wait_event([&](const Json& e) { return answer_streams(e, sid); }, from, 20s);
    ASSERT_GE(text, 0) << "chat " << n << " was never answered";
    ASSERT_GE(client_->wait_event([&](const Json& e) { return ended_ready(e, sid); }, size_t(text), 20s), 0)
        << "chat " << n << "'s turn never ended";
  }
  expect_recycled_for_capacity(chats);
}

// Each next chat is opened 0.2 s into the answer before it, once the answer before that has ended: one
// chat's turn runs in the background at every connect.
TEST_F(AgentLimit, ChatsOpenedMidAnswerKeepWithinTheLimit) {
  start(1500ms);
  std::vector<std::string> chats;
  std::vector<long> answer_at;
  for (int n = 1; n <= kChats; ++n) {
    if (n > 2) {
      const std::string& before = chats[size_t(n) - 3];
      ASSERT_GE(client_->wait_event([&](const Json& e) { return ended_ready(e, before); },
                                    size_t(answer_at[size_t(n) - 3]), 20s),
                0)
          << "chat " << n - 2 << "'s turn never ended";
    }
    const std::string sid = connected_chat();
    chats.push_back(sid);
    expect_within_limit(n);
    const size_t from = client_->mark();
    EXPECT_TRUE(client_->result("session_send", {{"sessionId", sid}, {"text", "go"}}).is_object());
    const long text = client_->wait_event([&](const Json& e) { return answer_streams(e, sid); }, from, 20s);
    ASSERT_GE(text, 0) << "chat " << n << " was never answered";
    answer_at.push_back(text);
    std::this_thread::sleep_for(200ms);
  }
  expect_recycled_for_capacity(chats);
}

}  // namespace
}  // namespace morvet
