// The voice state, instructions, error classes, the tool runner and the tool dispatcher.
#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "stores/sessions_index.hpp"
#include "support/recording_emitter.hpp"
#include "support/session_fixtures.hpp"
#include "support/temp_home.hpp"
#include "voice/errors.hpp"
#include "voice/host.hpp"
#include "voice/realtime_config.hpp"
#include "voice/tool_dispatcher.hpp"
#include "voice/tool_runner.hpp"

namespace morvet {
namespace {

using namespace morvet::test;

class VoiceTools : public HomeTest {
 protected:
  std::shared_ptr<RecordingEmitter> rec = std::make_shared<RecordingEmitter>();
  AppHandle app = rec;
  std::shared_ptr<SessionManager> mgr = std::make_shared<SessionManager>(quick_session_timings());
  VoiceHost host;

  Result<Json> run(const std::string& name, const std::string& args, const VoiceToolDispatch& d = {}) {
    return run_voice_tool(app, *mgr, host, copy_voice_state(host), name, args, d);
  }
  Result<Json> dispatch(const std::string& name, const std::string& args) {
    return dispatch_voice_tool(name, args, app, *mgr, host, copy_voice_state(host));
  }
};

TEST(VoiceStateRecord, InitialStateHasAllFourteenKeys) {
  VoiceHost host;
  const Json j = copy_voice_state(host);
  EXPECT_EQ(j.dump(),
            R"({"active":false,"mode":"idle","projectPath":null,"projectId":null,"projectName":null,"mock":false,)"
            R"("listening":false,"speaking":false,"thinking":false,"activeTool":null,"toolStatus":null,)"
            R"("keepAgentsOnEnd":true,"error":null,"delegatedSessionIds":[]})");
}

TEST(PcmQueueBound, AFullQueueRefusesUntilTheWriterTakesAndAnEndedWriterRefusesForGood) {
  PcmQueue q;
  const std::string block(PcmQueue::kMaxQueuedBytes / 4, 'a');
  for (int i = 0; i < 4; ++i) EXPECT_EQ(q.push(block), PcmQueue::Push::Queued);
  EXPECT_EQ(q.push("b"), PcmQueue::Push::Full);
  std::string out;
  ASSERT_EQ(q.pop(std::chrono::milliseconds(0), out), PcmQueue::Pop::Buffer);
  EXPECT_EQ(q.push("b"), PcmQueue::Push::Queued);
  q.end_receiver();
  EXPECT_EQ(q.push("b"), PcmQueue::Push::Ended);
}

TEST(VoiceInstructions, LabelAndPathLine) {
  const std::string none = build_voice_instructions(std::nullopt, std::nullopt);
  EXPECT_NE(none.find("\nProject: the current workspace\n\n\nRules:\n"), std::string::npos);
  EXPECT_TRUE(none.ends_with("(1\u20133 sentences) unless the user asks for detail.\n"));
  const std::string path_only = build_voice_instructions(std::nullopt, std::string("/p"));
  EXPECT_NE(path_only.find("Project: /p\nPath: /p\n\nRules:"), std::string::npos);
  const std::string named = build_voice_instructions(std::string(""), std::string("/p"));
  EXPECT_NE(named.find("Project: \nPath: /p\n"), std::string::npos);

  const Json tools = voice_tool_declarations();
  ASSERT_EQ(tools.size(), 5u);
  for (size_t i = 0; i < tools.size(); ++i) {
    EXPECT_EQ(tools[i]["name"], kVoiceToolNames[i]);
    EXPECT_EQ(tools[i]["type"], "function");
    EXPECT_EQ(tools[i]["parameters"]["type"], "object");
  }
  EXPECT_FALSE(tools[1].contains("required"));
  EXPECT_EQ(tools[1]["parameters"]["required"], Json::array({"prompt"}));
  EXPECT_FALSE(tools[0]["parameters"].contains("required"));
  EXPECT_EQ(tools[0]["parameters"]["properties"]["limit"]["maximum"], 50);
}

TEST(VoiceErrors, ClassTable) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"CLI NOT FOUND", "cli_missing"},
      {"Microphone access denied", "mic_denied"},
      {"microphone busy", "unknown"},
      {"No microphone attached", "mic_missing"},
      {"open x: Permission denied", "permission_denied"},
      {"cancelled connection", "cancelled"},
      {"timed out connection", "timeout"},
      {"code 14031", "auth"},
      {"No zOD credentials found.", "auth"},
      {"unknown tool: foo", "tool_failed"},
      {"tool x", "tool_failed"},
      {"toolbox", "unknown"},
      {"", "unknown"},
  };
  for (const auto& [text, cls] : cases) EXPECT_EQ(classify_voice_error(text), cls) << text;
}

TEST_F(VoiceTools, UnknownToolIsAHardError) {
  auto r = run("foo", "{}");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "unknown tool: foo");
  auto errors = rec->named("voice://error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].payload, (Json{{"message", "tool foo: unknown tool: foo"}, {"errorClass", "tool_failed"}}));
  auto tools = rec->named("voice://tool");
  ASSERT_EQ(tools.size(), 2u);
  EXPECT_EQ(tools[0].payload, (Json{{"name", "foo"}, {"status", "tool_running"}, {"args", "{}"}}));
  EXPECT_EQ(tools[1].payload["status"], "error");
  EXPECT_TRUE(rec->named("voice://tool_result").empty());
  EXPECT_EQ(rec->named("voice://state").size(), 4u);
  EXPECT_FALSE(copy_voice_state(host).activeTool);
}

TEST_F(VoiceTools, SoftFailuresAndReturnedValues) {
  auto denied = run("cancel_agent", "{}", [](auto&&...) -> Result<Json> { return fail("Permission denied by user"); });
  ASSERT_TRUE(denied);
  EXPECT_EQ(*denied, soft_failure_result("permission_denied", "Permission denied by user"));
  EXPECT_EQ(rec->named("voice://tool_result").back().payload["status"], "soft_fail");
  EXPECT_TRUE(rec->named("voice://error").empty());

  rec->clear();
  auto pending = run("get_agent_status", "{}", [](auto&&...) -> Result<Json> {
    return Json{{"session_id", 5}, {"sessionId", "s"}, {"awaiting_permission", true}, {"status", "ready"}};
  });
  ASSERT_TRUE(pending);
  const Json tool = rec->named("voice://tool").back().payload;
  EXPECT_EQ(tool["status"], "permission_pending");
  EXPECT_FALSE(tool.contains("sessionId"));  // session_id is present (a number): sessionId is not looked at
  EXPECT_EQ(rec->named("voice://tool_result").back().payload["status"], "ready");
  const VoiceState s = copy_voice_state(host);
  EXPECT_EQ(s.activeTool, "get_agent_status");
  EXPECT_EQ(s.toolStatus, "permission_pending");

  rec->clear();
  ASSERT_TRUE(run("x", "{}", [](auto&&...) -> Result<Json> { return Json{{"ok", false}, {"reason", "  "}}; }));
  EXPECT_EQ(rec->named("voice://tool").back().payload["reason"], "unknown");
  EXPECT_EQ(rec->named("voice://tool_result").back().payload["status"], "soft_fail");
}

TEST_F(VoiceTools, AStopMidRunCancelsTheRun) {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, release = false;
  Result<Json> outcome;
  std::thread t([&] {
    outcome = run("prompt_agent", "{}", [&](auto&&...) -> Result<Json> {
      std::unique_lock<std::mutex> g(mu);
      entered = true;
      cv.notify_all();
      cv.wait(g, [&] { return release; });
      return Json{{"ok", true}};
    });
  });
  {
    std::unique_lock<std::mutex> g(mu);
    cv.wait(g, [&] { return entered; });
  }
  {
    std::lock_guard<std::mutex> g(host.mu);
    host.stop_flag->store(true);
    ++host.tool_generation;
  }
  {
    std::lock_guard<std::mutex> g(mu);
    release = true;
  }
  cv.notify_all();
  t.join();
  ASSERT_TRUE(outcome);
  EXPECT_EQ(*outcome, soft_failure_result("cancelled", "voice stopped \u2014 in-flight Build tool cancelled"));
  EXPECT_EQ(rec->named("voice://tool").back().payload["message"], "voice stopped \u2014 in-flight Build tool cancelled");
  EXPECT_EQ(rec->named("voice://tool_result").back().payload["reason"], "cancelled");
}

TEST_F(VoiceTools, ArgumentsAndMockTools) {
  ScopedEnv mock{"ZIVO_APP_VOICE", std::string("mock")};
  EXPECT_EQ(dispatch("create_agent_session", "  ").error(), "create_agent_session requires prompt");
  EXPECT_TRUE(dispatch("list_sessions", "oops").error().starts_with("invalid list_sessions args: "));
  EXPECT_TRUE(dispatch("cancel_agent", "[").error().starts_with("invalid session args: "));
  EXPECT_EQ((*dispatch("list_sessions", "[1]"))["sessions"][0]["id"], "mock-1");
  EXPECT_TRUE(copy_voice_state(host).delegatedSessionIds.empty());
  auto created = dispatch("create_agent_session", R"({"prompt":" go ","title":"  "})");
  EXPECT_EQ(*created, (Json{{"session_id", "mock-new"}, {"title", "Voice task"}, {"accepted_prompt", "go"}, {"state", "streaming"}}));
  EXPECT_EQ((*dispatch("prompt_agent", R"({"prompt":"more"})"))["session_id"], "live");
  (void)dispatch("prompt_agent", R"({"prompt":"again"})");
  EXPECT_EQ(copy_voice_state(host).delegatedSessionIds, (std::vector<std::string>{"mock-new", "live"}));
}

TEST_F(VoiceTools, ListSessionsLimitsAndProjects) {
  ScopedEnv real{"ZIVO_APP_VOICE", std::nullopt};
  for (int i = 0; i < 55; ++i) ASSERT_TRUE(create_session_record(std::string("p1"), std::nullopt, false));
  ASSERT_TRUE(create_session_record(std::string("p2"), std::string("other"), false));
  ASSERT_TRUE(create_session_record(std::nullopt, std::string("loose"), false));
  auto count = [&](const std::string& args) { return (*dispatch("list_sessions", args))["sessions"].size(); };
  EXPECT_EQ(count(R"({"limit":500})"), 50u);
  EXPECT_EQ(count(R"({"limit":0})"), 0u);
  EXPECT_EQ(count(R"({"limit":"-1"})"), 20u);
  EXPECT_EQ(count(R"({"limit":-1})"), 20u);
  EXPECT_EQ(count(""), 20u);
  {
    std::lock_guard<std::mutex> g(host.mu);
    host.state.projectId = "p2";
  }
  const Json only = (*dispatch("list_sessions", "{}"))["sessions"];
  ASSERT_EQ(only.size(), 1u);
  EXPECT_EQ(only[0]["title"], "other");
  EXPECT_EQ(only[0]["projectId"], "p2");
  EXPECT_TRUE(only[0]["updatedAt"].get<std::string>().ends_with(" +00:00"));
  EXPECT_EQ(voice_session_time_text(UtcTime{} + std::chrono::milliseconds(250)), "1970-01-01 00:00:00.250 +00:00");
}

TEST_F(VoiceTools, CreatePromptAndStatusThroughTheSessionManager) {
  ScopedEnv real{"ZIVO_APP_VOICE", std::nullopt};
  ScopedEnv mock_agent{"MORVET_GUI_ACP", std::string("mock")};
  EXPECT_EQ(dispatch("cancel_agent", "{}").error(), "no active session");
  auto created = dispatch("create_agent_session", R"({"prompt":"build it","title":"T"})");
  ASSERT_TRUE(created) << created.error();
  const std::string id = (*created)["session_id"];
  EXPECT_EQ((*created)["title"], "T");
  auto changed = rec->named("session://index_changed");
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed[0].payload, (Json{{"reason", "voice_delegate"}, {"sessionId", id}}));
  EXPECT_EQ(copy_voice_state(host).delegatedSessionIds, std::vector<std::string>{id});

  auto live = dispatch("get_agent_status", "{}");
  ASSERT_TRUE(live);
  EXPECT_EQ((*live)["session_id"], id);
  EXPECT_EQ((*live)["backend"], "mock_acp");
  EXPECT_EQ((*live)["lastError"], nullptr);

  // A stored session that no process holds is reported as such, without connecting it.
  auto other = create_session_record(std::nullopt, std::string("idle one"), false);
  ASSERT_TRUE(other);
  auto status = dispatch("get_agent_status", Json{{"session_id", other->id}}.dump());
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["session_id"], other->id);
  EXPECT_EQ((*status)["state"], "disconnected");
  EXPECT_EQ(mgr->live_snapshot().session_id, id);  // the live session stays live
  EXPECT_EQ(dispatch("get_agent_status", R"({"session_id":"nope"})").error(), "session not found: nope");

  // The mock reply streams on a thread of its own and reads the environment and the home to the end of
  // the turn: let it finish (its last state event) before the fixture puts both back.
  EXPECT_TRUE(rec->wait_until([](const std::vector<RecordedEvent>& events) {
    bool done = false;
    for (const RecordedEvent& e : events) {
      if (e.name == "session://stream" && e.payload.value("done", false)) done = true;
      if (done && e.name == "session://state") return true;
    }
    return false;
  }));
}

}  // namespace
}  // namespace morvet
