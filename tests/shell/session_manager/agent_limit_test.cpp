// Chats opened one after another through the built binary with the fake agent: after every connect the
// agent processes kept for chats stay within `maxConcurrentAgents` (the one pre-warmed process beside
// them), the parked chats that made room recycled with their events, whether each chat was opened after
// the answer before it or while it streamed. Then several clients acting on the same chats at once, each
// on a connection of its own: the processes alive never pass the limit, every one is counted in a tier
// after the storm, and every chat's last state event says the state it is in.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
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

constexpr uint32_t kAgentLimit = 3;
constexpr int kChats = 7;

Json limit_test_chunk(const std::string& text) {
  return {{"jsonrpc", "2.0"},
          {"method", "session/update"},
          {"params",
           {{"sessionId", "agent-1"},
            {"update", {{"sessionUpdate", "agent_message_chunk"}, {"content", {{"type", "text"}, {"text", text}}}}}}}};
}

// An agent that answers each of `prompts` prompts with "answer", its turn ending `answer_for` after the
// text. Every agent process records its pid.
Json answering_agent(std::chrono::milliseconds answer_for, int prompts = 3) {
  Json steps = Json::array();
  for (int i = 0; i < prompts; ++i) {
    const std::string id = "p" + std::to_string(i);
    steps.push_back(Json{{"expect", "session/prompt"}, {"save", id}});
    steps.push_back(Json{{"send", limit_test_chunk("answer")}});
    steps.push_back(Json{{"sleep_ms", answer_for.count()}});
    steps.push_back(Json{{"send", {{"jsonrpc", "2.0"}, {"id", "$" + id}, {"result", {{"stopReason", "end_turn"}}}}}});
  }
  Json answers = test::handshake_answers();
  answers["session/set_model"] = Json::object();
  answers["_z.od/internal/evict_sessions"] = Json::object();
  // A fork is answered with no new session, so the agent opens a new one at once.
  answers["session/fork"] = Json::object();
  answers["_z.od/session/fork"] = Json::object();
  return {{"version", "morvet 9.9.9"}, {"answer", answers}, {"steps", steps}, {"as_agent", {{"stay_at_eof", false}}}};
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

class AgentLimit : public test::RealBinary {
 protected:
  void start(std::chrono::milliseconds answer_for, int prompts = 3, uint32_t limit = kAgentLimit) {
    fake_ = std::make_unique<test::FakeAgent>(answering_agent(answer_for, prompts));
    ASSERT_TRUE(test::use_fake_agent(limit));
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
  // The agent processes still running, as each recorded itself at its "initialize": the app's children by
  // those numbers, each once (an ended agent's number may have gone to another program's process since, or
  // to a later agent, which recorded it again).
  std::vector<pid_t> running_agent_pids() const {
    std::set<pid_t> recorded;
    std::istringstream in(test::read_file(fake_->record_path()));
    for (std::string line; std::getline(in, line);) {
      const Json j = Json::parse(line, nullptr, false);
      if (j.is_object() && j.contains("agent")) recorded.insert(j["agent"].get<pid_t>());
    }
    std::vector<pid_t> out;
    for (const pid_t pid : recorded)
      if (test::process_running(pid) && test::parent_pid_of(pid) == app_->pid) out.push_back(pid);
    return out;
  }
  size_t running_agents() const { return running_agent_pids().size(); }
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
    ASSERT_GE(client_->wait_event(test::told_ready(sid), size_t(text), 20s), 0)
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
      ASSERT_GE(client_->wait_event(test::told_ready(before), size_t(answer_at[size_t(n) - 3]), 20s), 0)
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

// ---- several clients at once ----

constexpr uint32_t kStormLimit = 4;
constexpr int kStormChats = 8;

// The state a chat's last `session://state` or `session://runtime` event gave it; empty when none named it.
std::string last_state_of(const std::vector<Json>& events, const std::string& sid) {
  std::string state;
  for (const auto& ev : events) {
    if (is_event(ev, "session://state", sid) || is_event(ev, "session://runtime", sid))
      state = payload_text(ev, "state");
  }
  return state;
}

class ClientStorm : public AgentLimit {
 protected:
  using Act = std::function<void(KeyedClient&, std::mt19937&)>;
  void start_storm() { start(300ms, 400, kStormLimit); }
  std::vector<std::string> created_chats(int n) {
    std::vector<std::string> chats;
    for (int i = 0; i < n; ++i) chats.push_back(client_->result("session_create")["id"]);
    return chats;
  }
  // Runs each act on a connection of its own, over and over, for `length`, while another thread counts the
  // agent processes alive every 50 ms (and ends one every `kill_every`, when given). The most it counted.
  size_t storm(const std::vector<Act>& acts, std::chrono::seconds length,
               std::optional<std::chrono::seconds> kill_every = std::nullopt) {
    std::atomic<bool> over{false};
    std::atomic<size_t> most{0};
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
      auto next_kill = std::chrono::steady_clock::now() + kill_every.value_or(length * 2);
      std::mt19937 rng(7);
      while (!over) {
        const std::vector<pid_t> pids = running_agent_pids();
        if (pids.size() > most) most = pids.size();
        if (kill_every && std::chrono::steady_clock::now() >= next_kill && !pids.empty()) {
          (void)::kill(pids[rng() % pids.size()], SIGKILL);
          next_kill += *kill_every;
        }
        std::this_thread::sleep_for(50ms);
      }
    });
    for (size_t i = 0; i < acts.size(); ++i) {
      threads.emplace_back([&, i] {
        KeyedClient c(sock_, key());
        std::mt19937 rng(static_cast<unsigned>(100 + i));
        while (!over) acts[i](c, rng);
      });
    }
    std::this_thread::sleep_for(length);
    over = true;
    for (auto& t : threads) t.join();
    // The pre-warmed agent runs as the storm begins: a count that never saw it counts nothing. Whether a
    // chat's agent was ever seen beside it is the scheduler's choice on a busy machine (a disconnect may end
    // each before the refill has started), so it is not asked.
    EXPECT_GE(most, 1u) << "the count never saw an agent: the pre-warmed one runs as the storm begins";
    return most;
  }
  // Every chat's turn stopped, and the app's count of the processes in its tiers against those alive: all
  // but the pre-warmed one are counted, and once every agent is recycled none runs on (a process in no
  // tier would). The app's own check after each act found none outside the tiers.
  void expect_every_agent_counted(const std::vector<std::string>& chats) {
    for (const auto& sid : chats) (void)client_->call("session_stop", {{"sessionId", sid}});
    // A deleted chat's agent runs on within its grace (3 s) beside the tiers.
    Json budget;
    EXPECT_TRUE(wait_for(
        [&] {
          budget = client_->result("process_budget_snapshot");
          return running_agents() <= budget.value("totalWarm", 0u) + 1;
        },
        10s))
        << running_agents() << " agent processes run, " << budget.dump();
    EXPECT_LE(budget.value("totalWarm", 99u), kStormLimit) << budget.dump();
    // A pre-warm under way as the agents are recycled lands after them: the next recycle ends it.
    EXPECT_TRUE(wait_for(
        [&] {
          (void)client_->result("agents_recycle_all");
          return wait_for([&] { return running_agents() == 0; }, 1s);
        },
        15s))
        << running_agents() << " agent processes run on after every agent was recycled";
    EXPECT_EQ(test::read_file(err_).find("in no tier"), std::string::npos) << test::read_file(err_);
  }
};

// One client makes new chats, connects and sends in each, while the other disconnects whatever is live.
TEST_F(ClientStorm, ConnectsAndSendsBesideDisconnectsKeepEveryAgentCounted) {
  start_storm();
  std::mutex made_mu;
  std::vector<std::string> made;
  const ClientStorm::Act make_and_send = [&](KeyedClient& c, std::mt19937&) {
    const Json created = c.call("session_create");
    if (!created.contains("result")) return;
    const std::string sid = created["result"]["id"];
    {
      std::lock_guard lock(made_mu);
      made.push_back(sid);
    }
    (void)c.call("session_connect", {{"sessionId", sid}});
    (void)c.call("session_send", {{"sessionId", sid}, {"text", "go"}});
  };
  const ClientStorm::Act disconnect = [](KeyedClient& c, std::mt19937& rng) {
    (void)c.call("session_disconnect");
    std::this_thread::sleep_for(std::chrono::milliseconds(20 + rng() % 80));
  };
  const size_t most = storm({make_and_send, disconnect}, 20s);
  EXPECT_LE(most, kStormLimit + 1) << "agent processes alive at once";
  expect_every_agent_counted(made);
}

// Four clients, each connecting, sending in, stopping, disconnecting, deleting (a new chat taking the place)
// and forking (the fork, with its agent session, taking the place) eight chats at random.
TEST_F(ClientStorm, FourClientsWithEveryActKeepEveryAgentCounted) {
  start_storm();
  std::mutex chats_mu;
  std::vector<std::string> chats = created_chats(kStormChats), all = chats;
  auto pick = [&](std::mt19937& rng) {
    std::lock_guard lock(chats_mu);
    const size_t i = rng() % chats.size();
    return std::pair(i, chats[i]);
  };
  auto replace = [&](size_t i, const Json& made) {
    if (!made.contains("result")) return;
    std::lock_guard lock(chats_mu);
    chats[i] = made["result"]["id"];
    all.push_back(chats[i]);
  };
  const ClientStorm::Act any_act = [&](KeyedClient& c, std::mt19937& rng) {
    const auto [i, sid] = pick(rng);
    switch (rng() % 12) {
      case 0:
      case 1:
      case 2: (void)c.call("session_connect", {{"sessionId", sid}}); break;
      case 3:
      case 4:
      case 5: (void)c.call("session_send", {{"sessionId", sid}, {"text", "go"}}); break;
      case 6:
      case 7: (void)c.call("session_stop", {{"sessionId", sid}}); break;
      case 8:
      case 9: (void)c.call("session_disconnect"); break;
      case 10:
        (void)c.call("session_delete", {{"id", sid}});
        replace(i, c.call("session_create"));
        break;
      default: replace(i, c.call("session_fork", {{"sourceId", sid}, {"forkAgentSession", true}})); break;
    }
  };
  const size_t most = storm({any_act, any_act, any_act, any_act}, 20s);
  EXPECT_LE(most, kStormLimit + 1) << "agent processes alive at once";
  expect_every_agent_counted(all);
}

// The same with an agent killed every 6 s: once the acts are over, no chat is left "connecting" by its last
// state event, and the live chat's last one says what the app answers for it.
TEST_F(ClientStorm, FourClientsWithKillsLeaveEveryChatsLastStateTrue) {
  start_storm();
  const std::vector<std::string> chats = created_chats(kStormChats);
  const ClientStorm::Act any_act = [&](KeyedClient& c, std::mt19937& rng) {
    const std::string& sid = chats[rng() % chats.size()];
    switch (rng() % 4) {
      case 0: (void)c.call("session_connect", {{"sessionId", sid}}); break;
      case 1: (void)c.call("session_send", {{"sessionId", sid}, {"text", "go"}}); break;
      case 2: (void)c.call("session_stop", {{"sessionId", sid}}); break;
      default: (void)c.call("session_disconnect"); break;
    }
  };
  const size_t from = client_->mark();
  const size_t most = storm({any_act, any_act, any_act, any_act}, 25s, 6s);
  EXPECT_LE(most, kStormLimit + 1) << "agent processes alive at once";
  for (const auto& sid : chats) (void)client_->call("session_stop", {{"sessionId", sid}});
  // Events still under way land within a moment; the events of this client are read as it waits.
  (void)client_->wait_event([](const Json&) { return false; }, client_->mark(), 2s);
  const std::vector<Json> events(client_->events().begin() + static_cast<long>(from), client_->events().end());
  // Every chat's turn was stopped: none is left running by its last state event, in whichever tier it is.
  for (const auto& sid : chats) {
    const std::string last = last_state_of(events, sid);
    EXPECT_NE(last, "connecting") << "chat " << sid;
    EXPECT_NE(last, "streaming") << "chat " << sid;
    EXPECT_NE(last, "awaiting_permission") << "chat " << sid;
  }
  const Json live = client_->result("session_get_state");
  if (live.value("sessionId", Json()).is_string()) {
    const std::string sid = live["sessionId"];
    EXPECT_EQ(last_state_of(events, sid), live.value("state", "")) << live.dump();
  }
  expect_every_agent_counted(chats);
}

// A chat stopped mid-answer is told ready by its last state event, in the background (where the stop parks
// it) as live.
TEST_F(AgentLimit, ChatsStoppedMidAnswerAreToldTheirEnd) {
  start(1500ms);
  const size_t from = client_->mark();
  std::vector<std::string> chats;
  for (int n = 0; n < 2; ++n) {
    chats.push_back(connected_chat());
    const size_t sent = client_->mark();
    EXPECT_TRUE(client_->result("session_send", {{"sessionId", chats.back()}, {"text", "go"}}).is_object());
    ASSERT_GE(client_->wait_event([&](const Json& e) { return answer_streams(e, chats.back()); }, sent, 20s), 0);
  }
  for (const auto& sid : chats) (void)client_->result("session_stop", {{"sessionId", sid}});
  // The agents' own ends of the stopped turns come within the answer's time.
  (void)client_->wait_event([](const Json&) { return false; }, client_->mark(), 3s);
  const std::vector<Json> events(client_->events().begin() + static_cast<long>(from), client_->events().end());
  EXPECT_EQ(last_state_of(events, chats[0]), "ready") << "the background chat";
  EXPECT_EQ(last_state_of(events, chats[1]), "ready") << "the live chat";
}
}  // namespace
}  // namespace morvet
