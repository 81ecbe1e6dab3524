// An agent's request that waits for its chat's save while the user switches chats, through the built binary over its
// bridge with the fake agent and a slow disk: it is its own chat's, now in the background, and never the chat shown
// since.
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

constexpr int kHeldRequestId = 911;

// Where the user takes chat A while its agent's request waits for A's save.
enum class Move { Stays, ToTheBackground, BackToTheWindow };

struct MovedCase {
  const char* name;
  const char* method;
  const char* params;  // JSON
  const char* event;   // what shows it in the window
  const char* answer;  // the command that answers it
  const char* args;    // that command's arguments besides the chat and the request's id, JSON
  Move move;
};

// The agent's turn: "first ", then once `go` exists and the save interval has passed "second " (whose save the slow
// disk holds) and, once that save has begun, the request (`asked` made once it is sent); once answered, "answered"
// and the turn's end.
Json agent_asking_behind_a_save(const MovedCase& c, const fs::path& go, const fs::path& asked) {
  const Json request = {
      {"jsonrpc", "2.0"}, {"id", kHeldRequestId}, {"method", c.method}, {"params", Json::parse(c.params)}};
  const Json steps = Json::array(
      {Json{{"expect", "session/prompt"}, {"save", "p"}}, Json{{"send", test::agent_text("first ")}},
       Json{{"wait_file", go.string()}}, Json{{"sleep_ms", 700}}, Json{{"send", test::agent_text("second ")}},
       Json{{"sleep_ms", 300}}, Json{{"send", request}}, Json{{"touch_file", asked.string()}},
       Json{{"expect_reply", kHeldRequestId}}, Json{{"send", test::agent_text("answered")}}, test::end_turn("p")});
  return {{"version", "morvet 9.9.9"},
          {"answer", test::handshake_answers()},
          {"steps", steps},
          {"as_agent", {{"stay_at_eof", false}}}};
}

class MovedChatRequest : public test::FakeAgentBinary, public ::testing::WithParamInterface<MovedCase> {
 protected:
  fs::path journal_of(const std::string& sid) { return home_.app_home() / "sessions" / sid / "messages.json"; }
};

TEST_P(MovedChatRequest, IsShownForItsOwnChatAndItsAnswerReachesItsAgent) {
  const MovedCase& c = GetParam();
  const fs::path go = home_.root() / "go";
  const fs::path arm = home_.root() / "slow-chat";
  const fs::path asked = home_.root() / "asked";
  fake_ = std::make_unique<test::FakeAgent>(agent_asking_behind_a_save(c, go, asked));
  ASSERT_TRUE(test::use_fake_agent(4));
  {
    // Every rename into the folder `arm` names held 4 s, once it names one.
    test::ScopedEnv preload("LD_PRELOAD", test::preload_value(MORVET_SLOW_RENAME_LIB));
    test::ScopedEnv name("SLOW_RENAME_NAME", "messages.json,messages.json.redo");
    test::ScopedEnv slow("SLOW_RENAME_MS", "4000");
    test::ScopedEnv armed("SLOW_RENAME_ARM", arm.string());
    app_.emplace(launch_listening());
  }
  client_.emplace(sock_, key());
  const std::string a = client_->result("session_create")["id"];
  const std::string b = client_->result("session_create")["id"];
  ASSERT_EQ(client_->result("session_connect", {{"sessionId", a}})["state"], "ready");
  const size_t from = client_->mark();
  ASSERT_TRUE(client_->call("session_send", {{"sessionId", a}, {"text", "one"}}).contains("result"));
  ASSERT_GE(client_->wait_event(test::streams_in(a, "first"), from), 0) << "the turn's text was never shown";
  ASSERT_TRUE(test::wait_for([&] { return test::read_file(journal_of(a)).find("first ") != std::string::npos; }, 20s));
  // The user opens chat B before the request comes: A runs on in the background.
  if (c.move == Move::BackToTheWindow) {
    ASSERT_EQ(client_->result("session_connect", {{"sessionId", b}})["state"], "ready");
  }
  // From now on A's saves wait in their renames: "second "'s save is held, and the request waits behind it.
  std::ofstream(arm) << fs::canonical(journal_of(a).parent_path()).string();
  std::ofstream(go) << "go";
  ASSERT_TRUE(test::wait_for([&] { return fs::exists(asked); }, 20s)) << "the agent never asked";
  // Asked, and still waiting behind the held save: what follows lands in that wait.
  ASSERT_LT(client_->wait_event([&](const Json& e) { return e["event"] == c.event; }, from, 300ms), 0)
      << "the request did not wait for its chat's save";
  if (c.move != Move::Stays) {
    const std::string opened = c.move == Move::ToTheBackground ? b : a;
    ASSERT_TRUE(client_->call("session_connect", {{"sessionId", opened}}).contains("result"));
  }
  const int shown = client_->wait_event([&](const Json& e) { return e["event"] == c.event; }, from, 30s);
  ASSERT_GE(shown, 0) << "the request was never shown";
  EXPECT_EQ(test::payload_text(client_->events()[shown], "sessionId"), a) << client_->events()[shown].dump();
  fs::remove(arm);
  Json args = Json::parse(c.args);
  args["sessionId"] = a;
  args["rpcId"] = kHeldRequestId;
  const Json answer = client_->call(c.answer, args);
  EXPECT_TRUE(answer.contains("result")) << answer.dump();
  EXPECT_TRUE(test::wait_for([&] { return test::read_file(journal_of(a)).find("answered") != std::string::npos; }, 30s))
      << "the answer never reached chat A's agent";
}

constexpr const char* kAskedPermission =
    R"({"sessionId":"agent-1","toolCall":{"toolCallId":"t9","title":"Run ls","kind":"execute",)"
    R"("rawInput":{"command":"ls"}},"options":[{"optionId":"yes","kind":"allow_once","name":"Allow"},)"
    R"({"optionId":"no","kind":"reject_once","name":"Reject"}]})";
constexpr const char* kAllowed = R"({"decision":"allow","optionId":"yes","toolName":"Run ls"})";
constexpr const char* kAskedQuestion = R"({"sessionId":"agent-1","questions":[{"id":"q1","question":"Go on?"}]})";
constexpr const char* kAccepted = R"({"decision":"accept","answers":{"q1":"yes"}})";

INSTANTIATE_TEST_SUITE_P(
    Route, MovedChatRequest,
    ::testing::Values(MovedCase{"PermissionAfterTheUserOpensAnotherChat", "session/request_permission",
                                kAskedPermission, "session://permission", "session_resolve_permission", kAllowed,
                                Move::ToTheBackground},
                      MovedCase{"QuestionAfterTheUserOpensAnotherChat", "_z.od/ask_user_question", kAskedQuestion,
                                "session://ask_user", "session_resolve_ask_user", kAccepted, Move::ToTheBackground},
                      MovedCase{"PermissionAfterTheUserOpensItsChatAgain", "session/request_permission",
                                kAskedPermission, "session://permission", "session_resolve_permission", kAllowed,
                                Move::BackToTheWindow},
                      // The case beside them, as it was: the chat stays shown.
                      MovedCase{"PermissionWhileItsChatStaysShown", "session/request_permission", kAskedPermission,
                                "session://permission", "session_resolve_permission", kAllowed, Move::Stays}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace morvet
