// Starting and ending voice sessions (live or mock) and feeding them microphone audio.
#pragma once
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "session_manager/manager.hpp"
#include "voice/host.hpp"
#include "voice/realtime.hpp"

namespace morvet {

inline constexpr const char* kMockVoiceGreeting = "Live voice mock is ready. Ask me to start an agent task.";

struct VoiceStartRequest {
  std::optional<std::string> projectPath;
  std::optional<std::string> projectId;
  std::optional<std::string> projectName;
  std::optional<bool> keepAgentsOnEnd;
};

// Ends the running session (if any), then starts a mock or a live one; the live connection is made in
// the background and reports its failures as `voice://error`.
Result<VoiceState> start_voice(const std::shared_ptr<VoiceHost>& host, const AppHandle& app,
                               const std::shared_ptr<SessionManager>& mgr, const VoiceStartRequest& request,
                               const RealtimeOptions& options = {});

// Ends the session, stops the delegated turns unless the agents are to be kept, emits `voice://state`.
VoiceState stop_voice(VoiceHost& host, const AppHandle& app, SessionManager* mgr);

// Decodes the base64 block and queues it for the live session's writer.
Status push_voice_pcm(VoiceHost& host, std::string_view pcm_base64);

}  // namespace morvet
