// Parsing and naming of the permission policy.
#include "agent_config/permission_policy.hpp"

#include <string>

#include "core/text_util.hpp"

namespace morvet {

PermissionPolicy parse_permission_policy(std::string_view text) {
  std::string key;
  for (char c : ascii_lower(trim_unicode(text))) {
    if (c != '-' && c != '_') key.push_back(c);
  }
  if (key == "allowonce") return PermissionPolicy::AllowOnce;
  if (key == "allowsession" || key == "allowforsession") return PermissionPolicy::AllowForSession;
  if (key == "auto") return PermissionPolicy::Auto;
  if (key == "dontask") return PermissionPolicy::DontAsk;
  if (key == "acceptedits") return PermissionPolicy::AcceptEdits;
  if (key == "deny") return PermissionPolicy::Deny;
  if (key == "yolo" || key == "always" || key == "alwaysapprove" || key == "bypasspermissions")
    return PermissionPolicy::AlwaysApprove;
  if (key == "review" || key == "autoreview" || key == "guardian") return PermissionPolicy::AutoReview;
  return PermissionPolicy::Ask;
}

std::string_view permission_policy_name(PermissionPolicy policy) {
  switch (policy) {
    case PermissionPolicy::Ask: return "ask";
    case PermissionPolicy::AllowOnce: return "allow_once";
    case PermissionPolicy::AllowForSession: return "allow_for_session";
    case PermissionPolicy::Auto: return "auto";
    case PermissionPolicy::DontAsk: return "dont_ask";
    case PermissionPolicy::AcceptEdits: return "accept_edits";
    case PermissionPolicy::Deny: return "deny";
    case PermissionPolicy::AlwaysApprove: return "always_approve";
    case PermissionPolicy::AutoReview: return "auto_review";
  }
  return "ask";
}

}  // namespace morvet
