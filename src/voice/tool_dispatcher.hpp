// The five voice tools: list, create, prompt, inspect and cancel agent sessions, and their mock answers.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"
#include "session_manager/manager.hpp"
#include "voice/host.hpp"

namespace morvet {

// A session state as its JSON text ("idle", "streaming", ...), and a last error as `code` and `message`.
std::string serialize_session_state(SessionState state);
Json serialize_session_error(const std::optional<SessionError>& error);

// "2025-03-04 05:06:07.250 +00:00": the stores keep UTC instants.
std::string voice_session_time_text(UtcTime t);

// Adds the id to `delegatedSessionIds` unless it is there already.
void remember_delegated_session(VoiceHost& host, const std::string& session_id);

// One tool call; the mock tools answer when ZIVO_APP_VOICE is exactly "mock".
Result<Json> dispatch_voice_tool(const std::string& name, std::string_view args_text, const AppHandle& app,
                                 SessionManager& mgr, VoiceHost& host, const VoiceState& state);

}  // namespace morvet
