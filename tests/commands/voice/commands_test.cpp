// The voice commands through their bodies, and which agent turns the end of a voice session stops.
#include <gtest/gtest.h>

#include "support/command_bodies.hpp"
#include "support/recording_emitter.hpp"
#include "support/session_fixtures.hpp"
#include "voice/host.hpp"
#include "voice/session_control.hpp"
#include "voice/tool_dispatcher.hpp"

namespace morvet {
namespace {

using namespace morvet::test;

// Each test gets its own voice host and session manager, so voice state and agent turns do not
// carry over between tests.
class VoiceCommands : public CommandBodiesTest {
 protected:
  VoiceCommands() {
    app_.events = rec;
    app_.voice = std::make_shared<VoiceHost>();
    SessionTimings slow = quick_session_timings();
    slow.mock_step = std::chrono::seconds(2);  // a mock turn that is still running when the test stops it
    app_.sessions = std::make_shared<SessionManager>(slow);
  }
  std::shared_ptr<RecordingEmitter> rec = std::make_shared<RecordingEmitter>();
  // Keys from the developer's environment must not decide how these tests run.
  ScopedEnv no_zod{"ZOD_API_KEY", std::nullopt};
  ScopedEnv no_zivo{"ZIVO_API_KEY", std::nullopt};
};

TEST_F(VoiceCommands, MockSessionThroughTheCommands) {
  ScopedEnv mock{"ZIVO_APP_VOICE", std::string("mock")};
  EXPECT_EQ((*call("voice_state"))["mode"], "idle");
  auto started = call("voice_start", Json{{"projectName", "N"}, {"voiceId", "ignored"}});
  ASSERT_TRUE(started) << started.error();
  // Not passed by the caller, so this is the default: agents keep running when the voice session
  // ends.
  EXPECT_EQ((*started)["keepAgentsOnEnd"], true);
  EXPECT_EQ((*started)["mode"], "mock");
  EXPECT_EQ(*call("voice_push_pcm", Json{{"pcmBase64", "aGk="}}), nullptr);
  auto invoked = call("voice_invoke_tool", Json{{"name", "get_agent_status"}});
  ASSERT_TRUE(invoked);
  EXPECT_EQ((*invoked)["summary"], "Mock agent is idle and ready.");
  // The tool was invoked without arguments, and the event carries an empty object as text.
  EXPECT_EQ(rec->named("voice://tool")[0].payload["args"], "{}");
  EXPECT_EQ(call("voice_invoke_tool", Json{{"name", "foo"}}).error(), "unknown tool: foo");
  EXPECT_EQ((*call("voice_stop"))["active"], false);
  // The push accepted before the stop is now an error, so the session's end is visible to a late
  // audio chunk.
  EXPECT_EQ(call("voice_push_pcm", Json{{"pcmBase64", "aGk="}}).error(), "voice session not active");
  EXPECT_EQ((*call("voice_dictation_transcribe", Json{{"audioBase64", ""}}))["language"], "en");
}

TEST_F(VoiceCommands, AStopWhileAToolRunsReportsItCancelled) {
  {
    // Puts a running tool into the state by hand, under the host's mutex, which is released at the
    // end of the block before the command runs.
    std::lock_guard<std::mutex> g(app_.voice->mu);
    app_.voice->state.active = true;
    app_.voice->state.activeTool = "prompt_agent";
  }
  ASSERT_TRUE(call("voice_stop"));
  auto events = rec->events();
  // The three events are checked by index, so their number has to be right first. The order
  // matters: the cancelled tool is reported, then its result, then the new state.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].name, "voice://tool");
  EXPECT_EQ(events[0].payload["message"], "voice stopped \u2014 in-flight Build tool cancelled");
  EXPECT_EQ(events[0].payload["status"], "soft_fail");
  EXPECT_EQ(events[1].name, "voice://tool_result");
  EXPECT_EQ(events[1].payload["reason"], "cancelled");
  EXPECT_EQ(events[2].name, "voice://state");
  // The state is sent after the tool was cleared, so a listener does not see it as still running.
  EXPECT_FALSE(events[2].payload["activeTool"].is_string());
}

TEST_F(VoiceCommands, EndingTheSessionStopsOnlyTheTurnsTheVoiceToolsStarted) {
  ScopedEnv real{"ZIVO_APP_VOICE", std::nullopt};
  ScopedEnv mock_agent{"MORVET_GUI_ACP", std::string("mock")};
  SessionManager& mgr = *app_.sessions;
  VoiceHost& host = *app_.voice;
  {
    std::lock_guard<std::mutex> g(host.mu);
    host.state.active = true;
    // With the default of true the stop would leave agents alone, and nothing could be told about
    // which turns it picks.
    host.state.keepAgentsOnEnd = false;
  }
  auto created = dispatch_voice_tool("create_agent_session", R"({"prompt":"voice work"})", app_.events, mgr, host,
                                     copy_voice_state(host));
  ASSERT_TRUE(created) << created.error();
  const std::string id = (*created)["session_id"];
  auto streaming = [&] {
    const auto snap = mgr.session_snapshot(id);
    // A session without a snapshot counts as not streaming.
    return snap && snap->state == SessionState::Streaming;
  };
  // Relies on the slow mock step of the fixture: a turn that ended by itself would make the check
  // after the stop meaningless.
  ASSERT_TRUE(streaming());
  stop_voice(host, app_.events, &mgr);
  EXPECT_FALSE(streaming());  // the voice's own turn is stopped

  // The user's next turn in that session is the user's: a later stop leaves it running.
  ASSERT_TRUE(mgr.send(app_.events, {id, "my own work", std::nullopt, std::nullopt}));
  ASSERT_TRUE(streaming());
  stop_voice(host, app_.events, &mgr);
  EXPECT_TRUE(streaming());
  // The session is still listed as delegated although its turn was spared, so membership in this
  // list alone does not decide what a stop ends.
  EXPECT_EQ(copy_voice_state(host).delegatedSessionIds, std::vector<std::string>{id});
  (void)mgr.stop_turn(app_.events, id);
}

}  // namespace
}  // namespace morvet
