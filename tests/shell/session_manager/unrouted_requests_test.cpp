// The agent's questions, plan reviews and permission requests that reach no chat, through the built binary over its
// bridge with the fake agent: one from the agent of a chat the user has left after its turn ended is answered
// "cancelled" and never shown, so the agent does not wait on it for good. Beside it, one while the chat is still shown
// is shown there, as before.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "core/json.hpp"
#include "shell/real_binary.hpp"
#include "support/fake_agent.hpp"
#include "support/probes.hpp"

namespace morvet {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kUnroutedId = 902;

struct UnroutedCase {
  const char* name;
  const char* method;
  const char* params;     // JSON
  const char* event;      // what would show it in the window
  const char* cancelled;  // the answer's result, JSON
  bool leaves = true;     // the user opens another chat after the turn; else the chat stays shown
};

// The agent's turn: "first " and its end; once the file `go` exists, the request, and once that is answered, the file
// `answered`.
Json agent_asking_after_its_turn(const UnroutedCase& c, const fs::path& go, const fs::path& answered) {
  const Json request = {
      {"jsonrpc", "2.0"}, {"id", kUnroutedId}, {"method", c.method}, {"params", Json::parse(c.params)}};
  const Json steps =
      Json::array({Json{{"expect", "session/prompt"}, {"save", "p"}}, Json{{"send", test::agent_text("first ")}},
                   test::end_turn("p"), Json{{"wait_file", go.string()}}, Json{{"send", request}},
                   Json{{"expect_reply", kUnroutedId}}, Json{{"touch_file", answered.string()}}});
  return {{"version", "morvet 9.9.9"},
          {"answer", test::handshake_answers()},
          {"steps", steps},
          {"as_agent", {{"stay_at_eof", false}}}};
}

class UnroutedRequest : public test::FakeAgentBinary, public ::testing::WithParamInterface<UnroutedCase> {};

TEST_P(UnroutedRequest, AfterItsTurnIsAnsweredCancelledWhereNoChatShowsIt) {
  const UnroutedCase& c = GetParam();
  const fs::path go = home_.root() / "go";
  const fs::path answered = home_.root() / "answered";
  fake_ = std::make_unique<test::FakeAgent>(agent_asking_after_its_turn(c, go, answered));
  ASSERT_TRUE(test::use_fake_agent(3));
  app_.emplace(launch_listening());
  client_.emplace(sock_, key());
  const std::string a = client_->result("session_create")["id"];
  ASSERT_EQ(client_->result("session_connect", {{"sessionId", a}})["state"], "ready");
  const size_t from = client_->mark();
  ASSERT_TRUE(client_->call("session_send", {{"sessionId", a}, {"text", "one"}}).contains("result"));
  ASSERT_GE(client_->wait_event(test::streams_in(a, "first"), from), 0) << "the turn's text was never shown";
  ASSERT_TRUE(test::wait_for([&] { return client_->result("session_get_state")["state"] == "ready"; }, 20s));
  // The user opens another chat: the first one's agent has no chat shown, and none of its chats runs a turn.
  if (c.leaves) {
    const std::string b = client_->result("session_create")["id"];
    ASSERT_EQ(client_->result("session_connect", {{"sessionId", b}})["state"], "ready");
  }
  const size_t at_request = client_->mark();
  std::ofstream(go) << "go";
  if (!c.leaves) {
    EXPECT_GE(client_->wait_event(
                  [&](const Json& e) { return e["event"] == c.event && test::payload_text(e, "sessionId") == a; },
                  at_request),
              0)
        << "the request of the chat shown was not shown";
    (void)client_->result("session_get_state");
    EXPECT_TRUE(fake_->answer_to(kUnroutedId, 0s).is_null())
        << "the request of the chat shown was answered for the user";
    return;
  }
  const Json answer = fake_->answer_to(kUnroutedId, 20s);
  ASSERT_FALSE(answer.is_null()) << "the agent's request was never answered\n" << test::read_file(err_);
  EXPECT_EQ(answer.value("result", Json()), Json::parse(c.cancelled));
  ASSERT_TRUE(test::wait_for([&] { return fs::exists(answered); }, 20s));
  // What the app emitted before it answered the request is read by the time this call answers.
  (void)client_->result("session_get_state");
  EXPECT_LT(client_->wait_event([&](const Json& e) { return e["event"] == c.event; }, at_request, 0s), 0)
      << "a request that reached no chat was shown";
}

constexpr const char* kQuestionAfterTheTurn = R"({"questions":[{"id":"q1","question":"Go on?"}]})";
constexpr const char* kPermissionAfterTheTurn =
    R"({"toolCall":{"toolCallId":"t9","title":"Run ls","kind":"execute",)"
    R"("rawInput":{"command":"ls"}},"options":[{"optionId":"yes","kind":"allow_once","name":"Allow"}]})";

INSTANTIATE_TEST_SUITE_P(Cancel, UnroutedRequest,
                         ::testing::Values(UnroutedCase{"Question", "_z.od/ask_user_question", kQuestionAfterTheTurn,
                                                        "session://ask_user", R"({"outcome":"cancelled"})"},
                                           UnroutedCase{"PlanReview", "_z.od/exit_plan_mode", R"({"plan":"1. look"})",
                                                        "session://plan", R"({"outcome":"cancelled"})"},
                                           UnroutedCase{"Permission", "session/request_permission",
                                                        kPermissionAfterTheTurn, "session://permission",
                                                        R"({"outcome":{"outcome":"cancelled"}})"},
                                           UnroutedCase{"QuestionOfTheChatShown", "_z.od/ask_user_question",
                                                        kQuestionAfterTheTurn, "session://ask_user", "", false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace morvet
