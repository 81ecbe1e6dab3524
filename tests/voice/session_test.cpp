// Voice sessions end to end: mock mode, and the live session against a fake realtime server on 127.0.0.1.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <thread>

#include "core/base64.hpp"
#include "core/json_strict.hpp"
#include "support/fake_ws_server.hpp"
#include "support/raw_ws_server.hpp"
#include "support/recording_emitter.hpp"
#include "support/session_fixtures.hpp"
#include "support/temp_home.hpp"
#include "voice/session_control.hpp"

namespace morvet {
namespace {

using namespace morvet::test;
using namespace std::chrono_literals;
using tcp = boost::asio::ip::tcp;

// Drives voice sessions through start_voice, push_voice_pcm and stop_voice, and judges them by the
// events the recording emitter collects. Each test first sets the variables that pick mock or live
// mode and the credential, because they must be in place when the session starts. Live tests
// connect to a scripted local server whose handler hands the frames it received back under a
// mutex. When the server ends the session, wait_idle() must return before events are counted.
class VoiceSession : public HomeTest {
 protected:
  std::shared_ptr<RecordingEmitter> rec = std::make_shared<RecordingEmitter>();
  AppHandle app = rec;
  std::shared_ptr<SessionManager> mgr = std::make_shared<SessionManager>(quick_session_timings());
  std::shared_ptr<VoiceHost> host = std::make_shared<VoiceHost>();
  // Removed for every test here, so a key in the environment of whoever runs the tests cannot
  // change a result.
  ScopedEnv no_zivo{"ZIVO_API_KEY", std::nullopt};

  // Stops the session while the emitter, the manager and the temporary home still exist. It also
  // runs after tests whose session has already ended, so stop_voice has to accept an idle host.
  ~VoiceSession() override { stop_voice(*host, app, mgr.get()); }

  RealtimeOptions at(const FakeWsServer& srv) {
    RealtimeOptions o;
    o.url = srv.url(kRealtimePath);
    return o;
  }
  // Waits (bounded) for the `voice://state` that reports the live session ended by itself: the state
  // flag turns idle before that event is sent, so what is counted after it would race the emission.
  bool wait_idle() {
    return rec->wait_until([](const std::vector<RecordedEvent>& events) {
      for (const auto& e : events) {
        // An event without the "active" flag counts as active and does not end the wait. The whole
        // record is searched, so an idle event from an earlier session would satisfy it too.
        if (e.name == "voice://state" && !e.payload.value("active", true)) return true;
      }
      return false;
    });
  }
};

TEST_F(VoiceSession, MockModeGreetsAndStops) {
  ScopedEnv mock{"ZIVO_APP_VOICE", std::string("mock")};
  ScopedEnv no_zod{"ZOD_API_KEY", std::nullopt};
  // The "p" comes back as projectId and the final false as keepAgentsOnEnd, both checked below.
  auto started = start_voice(host, app, mgr, VoiceStartRequest{std::nullopt, std::string("p"), std::nullopt, false});
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(started->mode, "mock");
  EXPECT_TRUE(started->active && started->mock && started->listening);
  EXPECT_FALSE(started->keepAgentsOnEnd);
  ASSERT_TRUE(rec->wait_for("voice://transcript"));
  EXPECT_EQ(rec->named("voice://transcript")[0].payload,
            (Json{{"role", "assistant"}, {"text", kMockVoiceGreeting}, {"final", true}}));
  // Audio is validated even in mock mode: spaces around the base64 are tolerated and an empty
  // chunk is accepted, while "!!" is refused with the decoder's prefix.
  EXPECT_TRUE(push_voice_pcm(*host, "  aGk=  "));
  EXPECT_TRUE(push_voice_pcm(*host, ""));
  EXPECT_TRUE(push_voice_pcm(*host, "!!").error().starts_with("pcm base64: "));
  const VoiceState stopped = stop_voice(*host, app, mgr.get());
  EXPECT_EQ(stopped.mode, "idle");
  EXPECT_FALSE(stopped.active);
  // Stopping clears the activity but keeps the project id of the session that ended.
  EXPECT_EQ(stopped.projectId, "p");
  EXPECT_EQ(push_voice_pcm(*host, "aGk=").error(), "voice session not active");
  EXPECT_TRUE(rec->named("voice://tool").empty());  // no tool was running
}

TEST_F(VoiceSession, LiveStartWithoutCredentialStaysIdle) {
  // The mode is matched by exact case: "Mock" is not "mock", so this start takes the live path and
  // needs a credential.
  ScopedEnv real{"ZIVO_APP_VOICE", std::string("Mock")};
  ScopedEnv no_zod{"ZOD_API_KEY", std::nullopt};
  auto started = start_voice(host, app, mgr, {});
  ASSERT_FALSE(started);
  EXPECT_TRUE(started.error().starts_with("No zOD credentials found."));
  // A refused start must leave no half-started session behind.
  EXPECT_FALSE(copy_voice_state(*host).active);
  EXPECT_EQ(copy_voice_state(*host).mode, "idle");
}

TEST_F(VoiceSession, LiveSessionConfiguresStreamsAndEndsWithTheServer) {
  ScopedEnv real{"ZIVO_APP_VOICE", std::nullopt};
  ScopedEnv zod{"ZOD_API_KEY", std::string("zk")};
  std::mutex mu;
  std::vector<std::string> frames;
  std::string auth;
  FakeWsServer srv([&](FakeWsPeer& p) {
    {
      std::lock_guard<std::mutex> g(mu);
      auth = p.headers["authorization"];
    }
    for (int i = 0; i < 2; ++i) {
      // The handler expects exactly two frames. The first is the session's configuration, answered
      // with three audio bytes; the second is the microphone audio, after which the server closes.
      // Returning early on a failed read keeps the handler from hanging once the client has gone.
      auto f = p.read();
      if (!f) return;
      std::lock_guard<std::mutex> g(mu);
      frames.push_back(f->data);
      if (i == 0) p.send_binary(std::string("\x01\x02\x03", 3));
    }
    p.close();
  });
  auto started = start_voice(host, app, mgr, VoiceStartRequest{std::string("/w"), std::nullopt, std::nullopt, {}}, at(srv));
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(started->mode, "live");
  // Audio arrives only after the server has read the first frame, so the pushes below land in the
  // second one.
  ASSERT_TRUE(rec->wait_for("voice://audio"));
  // Binary frames reach the app as base64 text: bytes 01 02 03 give "AQID".
  EXPECT_EQ(rec->named("voice://audio")[0].payload, (Json{{"delta", base64_encode("\x01\x02\x03")}}));
  ASSERT_TRUE(push_voice_pcm(*host, ""));  // skipped by the writer
  ASSERT_TRUE(push_voice_pcm(*host, base64_encode("pcm")));
  ASSERT_TRUE(wait_idle());
  EXPECT_EQ(copy_voice_state(*host).mode, "idle");
  EXPECT_TRUE(rec->named("voice://error").empty());
  EXPECT_EQ(rec->named("voice://state").size(), 2u);  // the start and the end; audio changes no state
  EXPECT_EQ(rec->named("voice://transcript")[0].payload["text"], "Live voice connected.");

  std::lock_guard<std::mutex> g(mu);
  EXPECT_EQ(auth, "Bearer zk");
  ASSERT_EQ(frames.size(), 2u);
  const Json update = *parse_json(frames[0]);
  EXPECT_EQ(update["type"], "session.update");
  EXPECT_EQ(update["session"]["turn_detection"], (Json{{"type", "server_vad"}}));
  EXPECT_EQ(update["session"]["tools"].size(), 5u);
  EXPECT_EQ(update["session"]["voice"], "eve");
  EXPECT_EQ(update["session"]["modalities"], Json::array({"text", "audio"}));
  // Only the path was given at the start, so it fills the project line as well.
  EXPECT_NE(update["session"]["instructions"].get<std::string>().find("Project: /w\nPath: /w\n"), std::string::npos);
  // The second frame holds "pcm" (base64 "cGNt"), which shows that the empty push before it was
  // never sent; otherwise it would stand here.
  EXPECT_EQ(*parse_json(frames[1]), (Json{{"type", "input_audio_buffer.append"}, {"audio", base64_encode("pcm")}}));
}

TEST_F(VoiceSession, ServerEventsAndOneRunPerCall) {
  ScopedEnv real{"ZIVO_APP_VOICE", std::nullopt};
  ScopedEnv zod{"ZOD_API_KEY", std::string("zk")};
  std::mutex mu;
  std::vector<Json> sent;
  FakeWsServer srv([&](FakeWsPeer& p) {
    // Takes the session's opening frame first, so that the reads further down see only what the
    // session sends in answer to the events.
    if (!p.read()) return;
    // The same call in two shapes: with its fields at the top level, or nested under "item" and
    // without arguments.
    const Json call{{"call_id", "c1"}, {"name", "list_sessions"}, {"arguments", "{}"}};
    const Json item{{"item", Json{{"call_id", "c1"}, {"name", "list_sessions"}}}};
    // Text that does not parse is dropped without an error event; the single error counted below
    // comes from the next message.
    p.send_text("not json");
    // The error object has no message of its own, so the top-level one is reported, and the class
    // expected for "top timed out" is "timeout".
    p.send_text(Json{{"type", "error"}, {"error", Json{{"code", 5}}}, {"message", "top timed out"}}.dump());
    p.send_text(Json{{"type", "conversation.item.input_audio_transcription.completed"}, {"transcript", "hi"}}.dump());
    // The empty transcript is not replaced by the "x" in the text field beside it.
    p.send_text(Json{{"type", "response.output_text.done"}, {"transcript", ""}, {"text", "x"}}.dump());
    // Announces call c1 three times under different event types. The shared call_id must make the
    // session run it once, hence one tool_result below.
    for (const char* type : {"response.function_call_arguments.done", "response.output_item.done", "conversation.item.completed"}) {
      Json ev = std::string(type) == "response.function_call_arguments.done" ? call : item;
      ev["type"] = type;
      p.send_text(ev.dump());
    }
    // One run sends two frames: the tool's output, then the request for a new response.
    for (int i = 0; i < 2; ++i) {
      auto f = p.read();
      if (!f) return;
      std::lock_guard<std::mutex> g(mu);
      sent.push_back(*parse_json(f->data));
    }
    p.close();
  });
  ASSERT_TRUE(start_voice(host, app, mgr, {}, at(srv)));
  ASSERT_TRUE(wait_idle());
  auto errors = rec->named("voice://error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].payload, (Json{{"message", "top timed out"}, {"errorClass", "timeout"}}));
  auto transcripts = rec->named("voice://transcript");
  ASSERT_EQ(transcripts.size(), 2u);  // "Live voice connected." and the user's words; the empty transcript gives none
  EXPECT_EQ(transcripts[1].payload, (Json{{"role", "user"}, {"text", "hi"}, {"final", true}}));
  EXPECT_EQ(rec->named("voice://tool_result").size(), 1u);
  std::lock_guard<std::mutex> g(mu);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]["type"], "conversation.item.create");
  EXPECT_EQ(sent[0]["item"]["type"], "function_call_output");
  EXPECT_EQ(sent[0]["item"]["call_id"], "c1");
  // The output is JSON text inside a JSON string, so it is parsed a second time. The list is empty
  // because the test's fresh home has no sessions.
  EXPECT_EQ(parse_json(sent[0]["item"]["output"].get<std::string>())->at("sessions"), Json::array());
  EXPECT_EQ(sent[1], (Json{{"type", "response.create"}}));
}

TEST_F(VoiceSession, AStopEndsTheLiveSessionAndAnUntrustedServerIsRefused) {
  ScopedEnv real{"ZIVO_APP_VOICE", std::nullopt};
  ScopedEnv zod{"ZOD_API_KEY", std::string("zk")};
  // Keeps reading until the client leaves, so the session can end here only through stop_voice.
  FakeWsServer plain([&](FakeWsPeer& p) {
    while (p.read()) {
    }
  });
  ASSERT_TRUE(start_voice(host, app, mgr, {}, at(plain)));
  ASSERT_TRUE(rec->wait_for("voice://transcript"));
  stop_voice(*host, app, mgr.get());
  // Waiting for the third event also keeps the first session's late end from arriving after the
  // clear() below and mixing with the second session's events.
  ASSERT_TRUE(rec->wait_for("voice://state", 3));  // start, stop, and the session's own end
  EXPECT_EQ(push_voice_pcm(*host, "aGk=").error(), "voice session not active");

  rec->clear();
  // The certificate names the very address the client connects to, so the refusal comes from the
  // missing trust in its issuer and not from a name mismatch.
  FakeWsServer untrusted([](FakeWsPeer&) {}, make_test_certificate("IP:127.0.0.1"));
  // The start itself succeeds, because a failed connection is reported later as an event.
  ASSERT_TRUE(start_voice(host, app, mgr, {}, at(untrusted)));
  ASSERT_TRUE(rec->wait_for("voice://error"));
  const std::string message = rec->named("voice://error")[0].payload["message"];
  EXPECT_TRUE(message.starts_with("voice websocket connect failed: ")) << message;
  EXPECT_NE(message.find("certificate verify failed"), std::string::npos) << message;
}

TEST_F(VoiceSession, PhaseFlagsAndCallsWithoutNamesOrArguments) {
  ScopedEnv mock_tools{"ZIVO_APP_VOICE", std::nullopt};
  ScopedEnv zod{"ZOD_API_KEY", std::string("zk")};
  FakeWsServer srv([&](FakeWsPeer& p) {
    if (!p.read()) return;
    // The first three events walk through the phases; the rest are sparse on purpose: an empty
    // delta, an error without details, an item without a name, a known tool without a call id or
    // arguments, and an unknown tool.
    for (const Json& ev : {Json{{"type", "response.created"}}, Json{{"type", "response.audio.delta"}, {"delta", "AAA="}},
                           Json{{"type", "response.done"}}, Json{{"type", "response.text.delta"}, {"delta", ""}},
                           Json{{"type", "error"}}, Json{{"type", "response.output_item.done"}, {"item", Json{{"id", "x"}}}},
                           Json{{"type", "response.output_item.done"}, {"item", Json{{"name", "create_agent_session"}}}},
                           Json{{"type", "response.output_item.done"}, {"item", Json{{"name", "rm_rf"}}}}}) {
      p.send_text(ev.dump());
    }
    p.close();
  });
  ASSERT_TRUE(start_voice(host, app, mgr, {}, at(srv)));
  ASSERT_TRUE(wait_idle());
  std::vector<std::string> phases;
  for (const auto& e : rec->named("voice://state")) {
    // Packs the three flags into one word, so that listening alone reads "L--" and thinking alone
    // "--T".
    phases.push_back(fmt::format("{}{}{}", e.payload["listening"] ? "L" : "-", e.payload["speaking"] ? "S" : "-",
                                 e.payload["thinking"] ? "T" : "-"));
  }
  ASSERT_GE(phases.size(), 4u);
  // The start gives "L--", response.created "--T", the audio delta "-S-" and response.done "L--".
  // Only these four are compared, since later events, the end among them, may add more.
  EXPECT_EQ(std::vector<std::string>(phases.begin(), phases.begin() + 4),
            (std::vector<std::string>{"L--", "--T", "-S-", "L--"}));
  EXPECT_EQ(rec->named("voice://audio").at(0).payload["delta"], "AAA=");
  // An empty delta is still passed on as a non-final transcript. Index 0 is the connection notice.
  EXPECT_EQ(rec->named("voice://transcript").at(1).payload, (Json{{"role", "assistant"}, {"text", ""}, {"final", false}}));
  auto tools = rec->named("voice://tool");
  ASSERT_EQ(tools.size(), 2u);  // one run: the nameless item and the unknown name run nothing
  // Missing arguments are passed on as "{}", so the tool runs and fails on its own check for a
  // prompt, which is the second error below.
  EXPECT_EQ(tools[0].payload, (Json{{"name", "create_agent_session"}, {"status", "tool_running"}, {"args", "{}"}}));
  auto errors = rec->named("voice://error");
  ASSERT_EQ(errors.size(), 2u);
  // An error event without any message gets a fixed text and the class "unknown".
  EXPECT_EQ(errors[0].payload, (Json{{"message", "voice error"}, {"errorClass", "unknown"}}));
  EXPECT_EQ(errors[1].payload["message"], "tool create_agent_session: create_agent_session requires prompt");
}

TEST_F(VoiceSession, AServerCloseFollowedAtOnceByAResetEndsTheSessionNormally) {
  ScopedEnv real{"ZIVO_APP_VOICE", std::nullopt};
  ScopedEnv zod{"ZOD_API_KEY", std::string("zk")};
  RawWsServer srv([](tcp::socket& s) {
    std::this_thread::sleep_for(100ms);  // the session.update arrives and stays unread
    boost::asio::write(s, boost::asio::buffer(kRawCloseFrame));
    // Unread data plus a zero linger make the close a reset: the echo of the Close cannot be sent.
    ::linger lg{1, 0};
    ::setsockopt(s.native_handle(), SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    s.close();
  });
  RealtimeOptions o;
  o.url = srv.url(kRealtimePath);
  ASSERT_TRUE(start_voice(host, app, mgr, {}, o));
  ASSERT_TRUE(wait_idle());
  // Reports each error event with its payload, so a failing run shows what went wrong and not just
  // how many errors came.
  for (const auto& e : rec->named("voice://error")) ADD_FAILURE() << e.payload.dump();
  EXPECT_EQ(push_voice_pcm(*host, "aGk=").error(), "voice session not active");
}

TEST_F(VoiceSession, OnceTheLiveConnectionFailedAudioIsRefusedRatherThanQueued) {
  ScopedEnv real{"ZIVO_APP_VOICE", std::nullopt};
  ScopedEnv zod{"ZOD_API_KEY", std::string("zk")};
  RawWsServer srv([](tcp::socket& s) {
    // Byte 0x83 is a final frame with opcode 3, and 0x00 gives it no payload. The explicit length
    // 2 keeps the zero byte, which a plain C string would cut off.
    boost::asio::write(s, boost::asio::buffer(std::string("\x83\x00", 2)));  // a reserved opcode
    // Holds the socket open for a while, so that the client fails on the bad frame and not on a
    // lost connection.
    std::this_thread::sleep_for(300ms);
  });
  RealtimeOptions o;
  o.url = srv.url(kRealtimePath);
  ASSERT_TRUE(start_voice(host, app, mgr, {}, o));
  ASSERT_TRUE(rec->wait_for("voice://error"));
  EXPECT_TRUE(rec->named("voice://error")[0].payload["message"].get<std::string>().starts_with("ws read: "));
  EXPECT_TRUE(copy_voice_state(*host).active);  // the state waits for voice_stop
  // The state still says active, so this refusal has to come from the failed connection itself; a
  // check of the flag alone would accept audio that nobody sends.
  EXPECT_EQ(push_voice_pcm(*host, "aGk=").error(), "voice session not active");
}

TEST_F(VoiceSession, ACredentialThatIsNoHeaderValueNeverConnects) {
  ScopedEnv real{"ZIVO_APP_VOICE", std::nullopt};
  // A line break is not allowed inside an HTTP header value, so this key cannot go into the
  // authorization header.
  ScopedEnv zod{"ZOD_API_KEY", std::string("a\nb")};
  FakeWsServer srv([](FakeWsPeer&) {});
  ASSERT_TRUE(start_voice(host, app, mgr, {}, at(srv)));
  ASSERT_TRUE(rec->wait_for("voice://error"));
  EXPECT_TRUE(rec->named("voice://error")[0].payload["message"].get<std::string>().starts_with("auth header: "));
  // With no connection served, the bad key must have been caught before the handshake, not refused
  // by the server.
  EXPECT_EQ(srv.served(), 0);
}

}  // namespace
}  // namespace morvet
