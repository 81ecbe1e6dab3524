// The permission policy of a session and its lenient text parser.
#pragma once
#include <cstdint>
#include <string_view>

namespace morvet {

enum class PermissionPolicy : uint8_t {
  Ask = 0,
  AllowOnce,
  AllowForSession,
  Auto,
  DontAsk,
  AcceptEdits,
  Deny,
  AlwaysApprove,
  AutoReview,
};

// Trimmed, ASCII-lowered, "-" and "_" removed, then matched against the known spellings; anything
// else (including "ask" and "default") is Ask. Never fails.
PermissionPolicy parse_permission_policy(std::string_view text);

// The canonical text: "ask", "allow_once", "allow_for_session", "auto", "dont_ask", "accept_edits",
// "deny", "always_approve", "auto_review".
std::string_view permission_policy_name(PermissionPolicy policy);

}  // namespace morvet
