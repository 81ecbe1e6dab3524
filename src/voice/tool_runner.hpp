// One voice tool call: the voice state marked busy, the call's events, stale-run detection and soft failures.
#pragma once
#include <functional>
#include <optional>
#include <string>

#include "core/json.hpp"
#include "core/result.hpp"
#include "session_manager/manager.hpp"
#include "voice/host.hpp"

namespace morvet {

// {"ok": false, "reason": <class>, "message": <text>}.
Json soft_failure_result(const std::string& reason, const std::string& message);

void set_active_tool(VoiceHost& host, const AppHandle& app, const std::optional<std::string>& name,
                     const std::optional<std::string>& status);
void finish_voice_tool(VoiceHost& host, const AppHandle& app);

// Does the tool's work; dispatch_voice_tool unless a test hands in its own.
using VoiceToolDispatch = std::function<Result<Json>(const std::string& name, const std::string& args_text,
                                                     const VoiceState& state)>;

// The JSON value (soft failures included) or the error text of a hard failure.
Result<Json> run_voice_tool(const AppHandle& app, SessionManager& mgr, VoiceHost& host, const VoiceState& state,
                            const std::string& name, const std::string& args_text,
                            const VoiceToolDispatch& dispatch = {});

}  // namespace morvet
