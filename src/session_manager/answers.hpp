// Answers to the agent's requests: permission prompts, the plan's exit and the user's question.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "core/json.hpp"
#include "core/result.hpp"
#include "session_manager/session_core.hpp"

namespace morvet {

// The user's answer to the pending permission request of a session (the live one when none is named);
// an answer to another request than the one pending, or a choice it did not offer, leaves it pending.
Result<SessionSnapshot> resolve_permission(SessionCore& m, const AppHandle& app, PermissionAnswer answer);
// The answer to the pending plan approval (by its request id, or whichever is pending).
Result<SessionSnapshot> resolve_plan(SessionCore& m, const AppHandle& app, std::optional<std::string> session_id,
                                     std::optional<uint64_t> rpc_id, const std::string& decision,
                                     std::optional<std::string> feedback);
// The answer to the pending question to the user (by its request id, or whichever is pending).
Result<SessionSnapshot> resolve_ask_user(SessionCore& m, const AppHandle& app, std::optional<std::string> session_id,
                                         std::optional<uint64_t> rpc_id, const std::string& decision,
                                         std::optional<Json> answers);

}  // namespace morvet
