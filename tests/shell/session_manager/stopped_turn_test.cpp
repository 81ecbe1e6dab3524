// A turn stopped and a next prompt sent at once, through the built binary over its bridge with the fake agent:
// what the agent still sends for the stopped turn before it answers the cancelled prompt never joins the next turn,
// and an agent that never answers it holds the next turn back only for a bound.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "shell/real_binary.hpp"
#include "support/fake_agent.hpp"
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

}  // namespace
}  // namespace morvet
