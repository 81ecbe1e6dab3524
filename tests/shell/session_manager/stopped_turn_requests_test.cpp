// The agent's questions, plan reviews and permission requests around a stop, through the built binary over its
// bridge with the fake agent: one that crosses the stop's cancel is answered "cancelled" and never shown, whether the
// stopped chat is shown or in the background; one made while the turn runs is shown, and the stop answers it.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "core/json.hpp"
#include "shell/real_binary.hpp"
#include "stores/settings.hpp"
#include "support/fake_agent.hpp"
#include "support/probes.hpp"

namespace morvet {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kRequestId = 901;

struct RequestCase {
  const char* name;
  const char* method;
  const char* params;          // JSON
  const char* event;           // what shows it in the window
  const char* cancelled;       // the answer's result, JSON
  bool background;             // the chat is in the background when it is stopped
  bool before_stop;            // the request comes while the turn runs, before the user stops it
  const char* policy = "ask";  // the chats' permission policy
};

// The agent's turn: the text "first ", then the request, made either before the cancel or after it; once the file
// `go` exists, its answer to the cancelled prompt.
Json requesting_agent(const RequestCase& c, const fs::path& go) {
  const Json request = {
      {"jsonrpc", "2.0"}, {"id", kRequestId}, {"method", c.method}, {"params", Json::parse(c.params)}};
  Json steps =
      Json::array({Json{{"expect", "session/prompt"}, {"save", "p1"}}, Json{{"send", test::agent_text("first ")}}});
  if (c.before_stop) {
    steps.push_back({{"send", request}});
    steps.push_back({{"expect", "session/cancel"}});
  } else {
    steps.push_back({{"expect", "session/cancel"}});
    steps.push_back({{"send", request}});
    steps.push_back({{"expect_reply", kRequestId}});
  }
  steps.push_back({{"wait_file", go.string()}});
  steps.push_back({{"send", {{"jsonrpc", "2.0"}, {"id", "$p1"}, {"result", {{"stopReason", "cancelled"}}}}}});
  return {{"version", "morvet 9.9.9"},
          {"answer", test::handshake_answers()},
          {"steps", steps},
          {"as_agent", {{"stay_at_eof", false}}}};
}

class StoppedTurnsRequest : public test::FakeAgentBinary, public ::testing::WithParamInterface<RequestCase> {};

TEST_P(StoppedTurnsRequest, IsAnsweredCancelledAndShownOnlyWhileItsTurnRuns) {
  const RequestCase& c = GetParam();
  const fs::path go = home_.root() / "go";
  fake_ = std::make_unique<test::FakeAgent>(requesting_agent(c, go));
  ASSERT_TRUE(test::use_fake_agent(3));
  ASSERT_TRUE(update_settings([&](AppSettings& s) {
    s.permissionPolicy = c.policy;
    return Status{};
  }));
  app_.emplace(launch_listening());
  client_.emplace(sock_, key());
  const std::string sid = client_->result("session_create")["id"];
  ASSERT_EQ(client_->result("session_connect", {{"sessionId", sid}})["state"], "ready");
  const size_t from = client_->mark();
  ASSERT_TRUE(client_->call("session_send", {{"sessionId", sid}, {"text", "one"}}).contains("result"));
  ASSERT_GE(client_->wait_event(test::streams_in(sid, "first"), from), 0) << "the turn's text was never shown";
  const auto shows_it = [&](const Json& e) {
    return e["event"] == c.event && test::payload_text(e, "sessionId") == sid;
  };
  if (c.before_stop) {
    ASSERT_GE(client_->wait_event(shows_it, from), 0) << "the request of the running turn was not shown";
  }
  if (c.background) {
    const std::string other = client_->result("session_create")["id"];
    ASSERT_EQ(client_->result("session_connect", {{"sessionId", other}})["state"], "ready");
  }
  const size_t at_stop = client_->mark();
  ASSERT_TRUE(client_->result("session_stop", {{"sessionId", sid}}).is_object());
  const Json answer = fake_->answer_to(kRequestId, 20s);
  ASSERT_FALSE(answer.is_null()) << "the request was never answered\n" << test::read_file(err_);
  EXPECT_EQ(answer.value("result", Json()), Json::parse(c.cancelled));
  std::ofstream(go) << "go";
  ASSERT_TRUE(test::wait_for(
      [&] {
        return test::read_file(err_).find("the agent answered the prompt its stop cancelled") != std::string::npos;
      },
      20s));
  if (!c.before_stop) {
    // Answered as the stopped turn's, not as a request that reached no chat.
    EXPECT_NE(test::read_file(err_).find("came after the user stopped its turn"), std::string::npos);
    // What the app emitted before it answered the request is read by the time this call answers.
    (void)client_->result("session_get_state");
    EXPECT_LT(client_->wait_event([&](const Json& e) { return e["event"] == c.event; }, at_stop, 0s), 0)
        << "a request of the stopped turn was shown";
  }
}

constexpr const char* kQuestion = R"({"questions":[{"id":"q1","question":"Go on?"}]})";
constexpr const char* kPermission =
    R"({"toolCall":{"toolCallId":"t9","title":"Run ls","kind":"execute","rawInput":{"command":"ls"}},)"
    R"("options":[{"optionId":"yes","kind":"allow_once","name":"Allow"},{"optionId":"no","kind":"reject_once","name":"Reject"}]})";

INSTANTIATE_TEST_SUITE_P(
    Cancel, StoppedTurnsRequest,
    ::testing::Values(RequestCase{"QuestionAfterTheStop", "_z.od/ask_user_question", kQuestion, "session://ask_user",
                                  R"({"outcome":"cancelled"})", false, false},
                      RequestCase{"PlanReviewAfterTheStop", "_z.od/exit_plan_mode", R"({"plan":"1. look"})",
                                  "session://plan", R"({"outcome":"cancelled"})", false, false},
                      RequestCase{"PermissionAfterTheStop", "session/request_permission", kPermission,
                                  "session://permission", R"({"outcome":{"outcome":"cancelled"}})", false, false},
                      // A policy that allows every tool allows none of a stopped turn.
                      RequestCase{"PermissionAfterTheStopWhereEveryToolIsAllowed", "session/request_permission",
                                  kPermission, "session://permission", R"({"outcome":{"outcome":"cancelled"}})", false,
                                  false, "always_approve"},
                      RequestCase{"QuestionAfterABackgroundStop", "_z.od/ask_user_question", kQuestion,
                                  "session://ask_user", R"({"outcome":"cancelled"})", true, false},
                      RequestCase{"QuestionWhileItRuns", "_z.od/ask_user_question", kQuestion, "session://ask_user",
                                  R"({"outcome":"cancelled"})", false, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace morvet
