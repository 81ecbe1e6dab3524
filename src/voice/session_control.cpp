// The voice session's lifecycle: at most one session at a time, each with its own stop flag.
#include "voice/session_control.hpp"

#include <fmt/format.h>

#include "core/base64.hpp"
#include "core/named_thread.hpp"
#include "core/text_util.hpp"
#include "stores/settings.hpp"
#include "voice/realtime_config.hpp"
#include "voice/tool_runner.hpp"
#include "voice/stt.hpp"

namespace morvet {

namespace {

constexpr const char* kStopCancelledText = "voice stopped \u2014 in-flight Build tool cancelled";

// Marks the session ended; the running tool's cancellation events and the delegated turns' stop follow.
void end_voice_session(VoiceHost& host, const AppHandle& app, SessionManager* mgr, bool close_audio) {
  std::optional<std::string> tool;
  std::vector<std::pair<std::string, std::string>> turns_to_stop;
  {
    std::lock_guard<std::mutex> g(host.mu);
    host.stop_flag->store(true);
    ++host.tool_generation;
    if (close_audio) host.pcm_sender.reset();
    VoiceState& s = host.state;
    tool = s.activeTool;
    if (!s.keepAgentsOnEnd) {
      for (const std::string& id : s.delegatedSessionIds) {
        auto it = host.delegated_turns.find(id);
        if (it != host.delegated_turns.end()) turns_to_stop.emplace_back(id, it->second);
      }
    }
    s.active = s.listening = s.speaking = s.thinking = false;
    s.activeTool.reset();
    s.toolStatus.reset();
    s.mode = "idle";
  }
  if (tool) {
    const Json result = soft_failure_result("cancelled", kStopCancelledText);
    emit_event(app, "voice://tool",
               Json{{"name", *tool}, {"status", "soft_fail"}, {"reason", "cancelled"}, {"errorClass", "cancelled"},
                    {"message", kStopCancelledText}, {"result", result}});
    emit_event(app, "voice://tool_result",
               Json{{"name", *tool}, {"status", "soft_fail"}, {"reason", "cancelled"}, {"result", result}});
  }
  if (mgr == nullptr) return;
  // Only the turn a voice tool started is stopped: a turn the user began since in that session stays.
  for (const auto& [id, turn] : turns_to_stop) {
    if (mgr->turn_in_flight(id) == turn) (void)mgr->stop_turn(app, id);
  }
}

}  // namespace

Result<VoiceState> start_voice(const std::shared_ptr<VoiceHost>& host, const AppHandle& app,
                               const std::shared_ptr<SessionManager>& mgr, const VoiceStartRequest& request,
                               const RealtimeOptions& options) {
  end_voice_session(*host, app, nullptr, false);
  const bool mock = voice_mock_mode();
  const AppSettings settings = load_settings();
  const std::string voice = trim_unicode(settings.voiceId).empty() ? std::string("eve") : settings.voiceId;

  // A live session without a credential never starts: the state stays idle rather than showing an
  // active session that nothing serves.
  std::string credential;
  if (!mock) {
    auto found = resolve_zod_credential();
    if (!found) {
      emit_voice_state(*host, app);
      return fail(found.error());
    }
    credential = std::move(*found);
  }

  auto stop_flag = std::make_shared<std::atomic<bool>>(false);
  auto queue = std::make_shared<PcmQueue>();
  {
    std::lock_guard<std::mutex> g(host->mu);
    host->stop_flag = stop_flag;
    host->pcm_sender = PcmSender(queue);
    host->tool_generation = 0;
    host->delegated_turns.clear();
    VoiceState s;
    s.mode = mock ? "mock" : "live";
    s.projectPath = request.projectPath;
    s.projectId = request.projectId;
    s.projectName = request.projectName;
    s.active = true;
    s.mock = mock;
    s.listening = true;
    s.keepAgentsOnEnd = request.keepAgentsOnEnd.value_or(true);
    host->state = std::move(s);
  }
  emit_voice_state(*host, app);

  if (mock) {
    queue->drop_receiver();
    spawn_named_thread("voice-mock", [host, app, stop_flag] {
      emit_event(app, "voice://transcript", Json{{"role", "assistant"}, {"text", kMockVoiceGreeting}, {"final", true}});
      {
        std::lock_guard<std::mutex> g(host->mu);
        if (host->stop_flag != stop_flag) return;
        host->state.listening = true;
      }
      emit_voice_state(*host, app);
    });
    return copy_voice_state(*host);
  }

  RealtimeSession session{app,
                          credential,
                          voice,
                          build_voice_instructions(request.projectName, request.projectPath),
                          voice_tool_declarations(),
                          host,
                          mgr,
                          queue,
                          stop_flag};
  spawn_named_thread("voice-realtime", [session = std::move(session), options] { run_realtime_loop(session, options); });
  return copy_voice_state(*host);
}

VoiceState stop_voice(VoiceHost& host, const AppHandle& app, SessionManager* mgr) {
  end_voice_session(host, app, mgr, true);
  emit_voice_state(host, app);
  return copy_voice_state(host);
}

Status push_voice_pcm(VoiceHost& host, std::string_view pcm_base64) {
  auto bytes = decode_base64_strict(trim_unicode(pcm_base64));
  if (!bytes) return fail("pcm base64: " + bytes.error());
  std::lock_guard<std::mutex> g(host.mu);
  if (!host.state.active) return fail("voice session not active");
  if (!host.pcm_sender) return {};
  switch (host.pcm_sender->send(std::move(*bytes))) {
    case PcmQueue::Push::Ended:
      return fail("voice session not active");
    case PcmQueue::Push::Full:
      return fail("voice audio queue full");
    case PcmQueue::Push::Queued:
    case PcmQueue::Push::Dropped:
      break;
  }
  return {};
}

}  // namespace morvet
