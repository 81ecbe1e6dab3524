// A turn stopped and a next prompt sent at once, through the built binary over its bridge with the fake agent:
// what the agent still sends for the stopped turn before it answers the cancelled prompt never joins the next turn,
// and an agent that never answers it holds the next turn back only for a bound. A turn stopped before its prompt has
// left never sends it, and the process of a stopped turn goes to no other chat until its agent has answered the stop.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/json_path.hpp"
#include "shell/real_binary.hpp"
#include "stores/settings.hpp"
#include "support/fake_agent.hpp"
#include "support/fake_upstream.hpp"
#include "support/probes.hpp"
#include "support/temp_home.hpp"

namespace morvet {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::wait_for;

Json running_tool(const char* status) {
  return test::agent_update({{"sessionUpdate", "tool_call"},
                             {"toolCallId", "t0"},
                             {"title", "Run"},
                             {"kind", "execute"},
                             {"status", status}});
}

// The agent's first turn: a tool call, the text "first ", then the cancel. Once the file `go` exists it sends the
// stopped turn's last word (the tool failed, the text "late ") and, with `answers_cancel`, its answer to the
// cancelled prompt. Its second prompt is answered "second".
Json stopped_agent(const fs::path& go, bool answers_cancel) {
  Json steps = Json::array({Json{{"expect", "session/prompt"}, {"save", "p1"}},
                            Json{{"send", running_tool("in_progress")}}, Json{{"send", test::agent_text("first ")}},
                            Json{{"expect", "session/cancel"}}, Json{{"wait_file", go.string()}}});
  if (answers_cancel) {
    steps.push_back({{"send", running_tool("failed")}});
    steps.push_back({{"send", test::agent_text("late ")}});
    steps.push_back({{"send", {{"jsonrpc", "2.0"}, {"id", "$p1"}, {"result", {{"stopReason", "cancelled"}}}}}});
  }
  for (const Json& s : test::answered_prompt("p2", "second")) steps.push_back(s);
  return {{"version", "morvet 9.9.9"},
          {"answer", test::handshake_answers()},
          {"steps", steps},
          {"as_agent", {{"stay_at_eof", false}}}};
}

// The journal's rows in order: the user's and the answers by their texts, a turn's marker by its name, a step by its
// id.
std::vector<std::string> rows_of(const fs::path& journal) {
  std::vector<std::string> rows;
  try {
    for (const auto& r : Json::parse(test::read_file(journal))) {
      const std::string role = r.value("role", "");
      const std::string marker = r.contains("marker") && r["marker"].is_string() ? r["marker"].get<std::string>() : "";
      if (role == "tool") rows.push_back(marker.empty() || marker == "tool_step" ? r.value("id", "") : marker);
      else rows.push_back(role + ":" + r.value("content", ""));
    }
  } catch (const std::exception&) {
  }
  return rows;
}

std::string shown(const std::vector<std::string>& rows) {
  std::string out;
  for (const auto& r : rows) out += "[" + r + "] ";
  return out;
}

struct StopCase {
  const char* name;
  bool answers_cancel;
  // The stopped chat is in the background, another chat connected after its turn began: its stop parks it and the
  // send brings it back.
  bool background;
};

class StoppedTurn : public test::FakeAgentBinary, public ::testing::WithParamInterface<StopCase> {};

// The user stops the turn while its tool runs and sends the next prompt at once. The agent's last word on the stopped
// turn comes once that send has answered, or 1 s after it began (a send that waits for it): either way the next
// turn's answer is "second" alone, shown and saved after the user's second row, with nothing of the stopped turn
// after it. With no answer to the cancelled prompt ever, the next turn still begins and is answered.
TEST_P(StoppedTurn, TheNextPromptsTurnHoldsNothingOfTheStoppedOne) {
  const bool answers_cancel = GetParam().answers_cancel;
  const fs::path go = home_.root() / "go";
  fake_ = std::make_unique<test::FakeAgent>(stopped_agent(go, answers_cancel));
  ASSERT_TRUE(test::use_fake_agent(3));
  app_.emplace(launch_listening());
  client_.emplace(sock_, key());
  const std::string sid = client_->result("session_create")["id"];
  ASSERT_EQ(client_->result("session_connect", {{"sessionId", sid}})["state"], "ready");
  ASSERT_TRUE(client_->call("session_send", {{"sessionId", sid}, {"text", "one"}}).contains("result"));
  ASSERT_GE(client_->wait_event(test::streams_in(sid, "first")), 0) << "the first turn's text was never shown";
  if (GetParam().background) {
    const std::string other = client_->result("session_create")["id"];
    ASSERT_EQ(client_->result("session_connect", {{"sessionId", other}})["state"], "ready");
  }
  ASSERT_TRUE(client_->result("session_stop", {{"sessionId", sid}}).is_object());
  const size_t after_stop = client_->mark();
  {
    test::CallOnItsOwn send(sock_, key(), "session_send", Json{{"sessionId", sid}, {"text", "two"}});
    (void)wait_for([&] { return send.done(); }, 1s);
    std::ofstream(go) << "go";
    EXPECT_TRUE(send.reply().contains("result")) << send.reply().dump();
  }
  const fs::path journal = home_.app_home() / "sessions" / sid / "messages.json";
  const std::vector<std::string> expected = {"user:one", "assistant:first ", "turn_cancelled", "user:two",
                                             "assistant:second"};
  EXPECT_TRUE(wait_for([&] { return rows_of(journal).size() >= expected.size(); }, 30s)) << shown(rows_of(journal));
  EXPECT_TRUE(wait_for([&] { return rows_of(journal) == expected; }, 5s)) << shown(rows_of(journal));
  ASSERT_GE(client_->wait_event(test::streams_in(sid, "second"), after_stop), 0) << "the next turn was never shown";
  EXPECT_LT(client_->wait_event(test::streams_in(sid, "late"), after_stop, 0s), 0)
      << "the stopped turn's text was shown in the next";
  // Where the wait ran out, the log says so.
  EXPECT_EQ(test::read_file(err_).find("has not answered its stopped prompt") != std::string::npos, !answers_cancel);
}

INSTANTIATE_TEST_SUITE_P(Cancel, StoppedTurn,
                         ::testing::Values(StopCase{"Answered", true, false}, StopCase{"NeverAnswered", false, false},
                                           StopCase{"AnsweredInTheBackground", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The texts of the prompts the agent was sent, in order.
std::vector<std::string> prompts_sent(const test::FakeAgent& agent) {
  std::vector<std::string> texts;
  for (const Json& line : agent.received_method("session/prompt")) {
    const Json* prompt = json_at(line, "/params/prompt");
    texts.push_back(prompt && prompt->is_array() && !prompt->empty() ? (*prompt)[0].value("text", "") : "");
  }
  return texts;
}

// The app on a text-only main model: the user's images are described by a vision model over HTTP (a loopback fake
// whose answer waits for `release_`) before the prompt goes to the agent, which answers every prompt at once.
class HeldImageStep : public test::FakeAgentBinary {
 protected:
  // The app started and a chat connected: its id.
  std::string start_chat() {
    test::write_file(
        home_.app_home() / "agent-home" / "config.toml",
        "[models]\ndefault = \"ds\"\nimage_description = \"vis\"\n[model.ds]\nmodel = \"deepseek-chat\"\n"
        "base_url = \"http://127.0.0.1:9/v1\"\napi_key = \"k\"\n[model.vis]\nmodel = \"gpt-4o\"\nbase_url = \"" +
            vision_.base() + "/v1\"\napi_key = \"sk-vis\"\napi_backend = \"chat\"\n");
    test::write_file(image_, "xxxx");
    Json answers = test::handshake_answers();
    answers["session/prompt"] = {{"stopReason", "end_turn"}};
    fake_ = std::make_unique<test::FakeAgent>(
        Json{{"version", "morvet 9.9.9"}, {"answer", answers}, {"as_agent", {{"stay_at_eof", false}}}});
    EXPECT_TRUE(test::use_fake_agent(3));
    app_.emplace(launch_listening());
    client_.emplace(sock_, key());
    const std::string sid = client_->result("session_create")["id"];
    EXPECT_EQ(client_->result("session_connect", {{"sessionId", sid}})["state"], "ready");
    return sid;
  }
  // The image sent to chat `sid` on a connection of its own; true once its image step is shown, its description
  // still held.
  bool send_image(const std::string& sid) {
    const size_t from = client_->mark();
    send_.emplace(sock_, key(), "session_send", Json{{"sessionId", sid}, {"text", "look\n@" + image_.string()}});
    return client_->wait_event(
               [&](const Json& e) {
                 return e["event"] == "session://tool" && test::payload_text(e, "kind") == "vision" &&
                        test::payload_text(e, "sessionId") == sid;
               },
               from) >= 0;
  }
  // The send's reply, once the description is let go.
  Json send_reply() {
    release_ = true;
    return send_->reply();
  }
  // The texts of the prompts the agent was sent, once one holds `text`.
  std::vector<std::string> prompts_once_one_holds(const std::string& text) {
    (void)fake_->wait_received(
        [&](const std::vector<Json>&) {
          for (const std::string& p : prompts_sent(*fake_))
            if (p.find(text) != std::string::npos) return true;
          return false;
        },
        30s);
    return prompts_sent(*fake_);
  }
  fs::path journal_of(const std::string& sid) const { return home_.app_home() / "sessions" / sid / "messages.json"; }
  // The quit finds every chat in a tier: the send let the connect lock go while another client's connect moved it.
  void TearDown() override {
    release_ = true;
    send_.reset();
    if (!app_) return;
    test::quit_with_every_chat_in_a_tier(app_, client_, err_);
    app_.reset();
  }

  std::atomic<bool> release_{false};
  test::FakeUpstream vision_{[this](const test::UpstreamRequest&, const test::FakeUpstream::Send& send) {
    (void)wait_for([&] { return release_.load(); }, 60s);
    send(test::FakeUpstream::response(200, "application/json", R"({"choices":[{"message":{"content":"a cat"}}]})"));
  }};
  fs::path image_ = home_.root() / "shots" / "a.png";
  std::optional<test::CallOnItsOwn> send_;
};

// The user stops the turn while its image's description is still awaited. The prompt of the stopped turn is never
// sent: the agent, told the cancel before it, would run it whole. The next prompt is sent at once, and alone; the
// journal holds the stopped turn's question, its marker, then the next question.
TEST_F(HeldImageStep, AStopMeanwhileSendsNoPrompt) {
  const std::string sid = start_chat();
  ASSERT_TRUE(send_image(sid)) << "the image step was never shown";
  ASSERT_TRUE(client_->result("session_stop", {{"sessionId", sid}}).is_object());
  EXPECT_TRUE(send_reply().contains("result")) << send_reply().dump();
  ASSERT_TRUE(client_->call("session_send", {{"sessionId", sid}, {"text", "two"}}).contains("result"));
  EXPECT_EQ(prompts_once_one_holds("two"), std::vector<std::string>{"two"});
  // The image step's row, done after the stop, is not saved after the stop's marker: its turn is over.
  const std::vector<std::string> expected = {"user:look\n@" + image_.string(), "turn_cancelled", "user:two"};
  EXPECT_TRUE(wait_for([&] { return rows_of(journal_of(sid)) == expected; }, 10s)) << shown(rows_of(journal_of(sid)));
  // Its turn began at once: nothing was left for it to wait for.
  EXPECT_EQ(test::read_file(err_).find("has not answered its stopped prompt"), std::string::npos);
}

// Another chat connects while the image's description is awaited: it is ready without waiting for it. The send then
// goes on as it would have: the described prompt goes to the agent, and the step's row follows the user's.
TEST_F(HeldImageStep, AnotherChatsConnectMeanwhileWaitsForNoDescription) {
  const std::string sid = start_chat();
  ASSERT_TRUE(send_image(sid)) << "the image step was never shown";
  const std::string other = client_->result("session_create")["id"];
  {
    test::CallOnItsOwn connect(sock_, key(), "session_connect", Json{{"sessionId", other}});
    EXPECT_TRUE(wait_for([&] { return connect.done(); }, 20s)) << "the connect waited for the other chat's image";
    release_ = true;
    EXPECT_EQ(connect.reply().value("result", Json::object()).value("state", ""), "ready") << connect.reply().dump();
  }
  EXPECT_TRUE(send_reply().contains("result")) << send_reply().dump();
  const std::vector<std::string> prompts = prompts_once_one_holds("a cat");
  ASSERT_EQ(prompts.size(), 1u);
  EXPECT_EQ(prompts[0].rfind("look\n[Host vision", 0), 0u) << prompts[0];
  EXPECT_TRUE(wait_for(
      [&] {
        const auto rows = rows_of(journal_of(sid));
        return rows.size() == 2 && rows[0] == "user:look\n@" + image_.string() &&
               rows[1].rfind("tool-host-vision-", 0) == 0;
      },
      10s))
      << shown(rows_of(journal_of(sid)));
}

// The process that read the last line whose "method" is `method`, from the agent's record; 0 when none did.
pid_t last_reader_of(const test::FakeAgent& agent, const std::string& method) {
  pid_t pid = 0;
  std::ifstream record(agent.record_path());
  for (std::string line; std::getline(record, line);) {
    const Json r = Json::parse(line, nullptr, false);
    if (r.is_object() && r.contains("line") && r["line"].is_object() && r["line"].value("method", "") == method)
      pid = r.value("pid", 0);
  }
  return pid;
}

class StoppedTurnsProcess : public test::FakeAgentBinary, public ::testing::WithParamInterface<bool> {
 protected:
  // The quit finds every chat in a tier, the shared process's too.
  void TearDown() override {
    if (!app_) return;
    test::quit_with_every_chat_in_a_tier(app_, client_, err_);
    app_.reset();
  }
};

// A chat stopped in the background is parked with its agent still on the cancelled prompt. Another chat's connect
// is not given that process: what the agent sends until it answers is the stopped chat's, and the connect would wait
// behind it. Once the agent has answered the stop (the parameter), the process is shared as any parked one.
TEST_P(StoppedTurnsProcess, IsGivenToAnotherChatOnlyOnceItAnsweredTheStop) {
  const bool answered = GetParam();
  const fs::path go = home_.root() / "go";
  fake_ = std::make_unique<test::FakeAgent>(stopped_agent(go, true));
  ASSERT_TRUE(test::use_fake_agent(4));
  // The fake agent runs in no sandbox: a process of another chat is shared only where the chats ask for none.
  ASSERT_TRUE(update_settings([](AppSettings& s) {
    s.sandboxProfile = "off";
    return Status{};
  }));
  app_.emplace(launch_listening());
  client_.emplace(sock_, key());
  // The startup's pre-warmed agent, which no chat's connect would pass over, let go first: the connects below find
  // only the chats' own processes.
  ASSERT_TRUE(wait_for([&] { return test::read_file(err_).find("prewarm ready") != std::string::npos; }, 30s))
      << "the startup's pre-warm never came up";
  (void)client_->result("agents_recycle_all");
  const std::string sid = client_->result("session_create")["id"];
  ASSERT_EQ(client_->result("session_connect", {{"sessionId", sid}})["state"], "ready");
  const pid_t stopped_pid = last_reader_of(*fake_, "session/new");
  ASSERT_TRUE(client_->call("session_send", {{"sessionId", sid}, {"text", "one"}}).contains("result"));
  ASSERT_GE(client_->wait_event(test::streams_in(sid, "first")), 0) << "the first turn's text was never shown";
  const std::string other = client_->result("session_create")["id"];
  ASSERT_EQ(client_->result("session_connect", {{"sessionId", other}})["state"], "ready");
  ASSERT_TRUE(client_->result("session_stop", {{"sessionId", sid}}).is_object());
  if (answered) {
    std::ofstream(go) << "go";
    ASSERT_TRUE(wait_for(
        [&] {
          return test::read_file(err_).find("the agent answered the prompt its stop cancelled session=" + sid) !=
                 std::string::npos;
        },
        30s))
        << "the stopped prompt was never answered";
  }
  const std::string third = client_->result("session_create")["id"];
  {
    test::CallOnItsOwn connect(sock_, key(), "session_connect", Json{{"sessionId", third}});
    (void)wait_for([&] { return connect.done(); }, 10s);
    std::ofstream(go) << "go";
    EXPECT_EQ(connect.reply().value("result", Json::object()).value("state", ""), "ready") << connect.reply().dump();
  }
  EXPECT_EQ(last_reader_of(*fake_, "session/new") == stopped_pid, answered)
      << (answered ? "the third chat was not given the parked agent"
                   : "the third chat opened on the stopped chat's agent");
}

INSTANTIATE_TEST_SUITE_P(Cancel, StoppedTurnsProcess, ::testing::Values(false, true),
                         [](const auto& info) { return std::string(info.param ? "AnsweredTheStop" : "StillOnIt"); });

}  // namespace
}  // namespace morvet
