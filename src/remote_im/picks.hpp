// The lists that remote menus number (trusted projects, a project's sessions) and the resolvers that turn
// a typed or pressed choice into a binding or an account id.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "remote_im/scope_bindings.hpp"

namespace morvet {

struct SavedAccount;

struct TrustedProject {
  std::string id;
  std::string name;
  std::string path;
  bool operator==(const TrustedProject&) const = default;
};

struct SessionListEntry {
  std::string id;
  std::string title;
  std::string updatedAt;  // RFC 3339 with "+00:00"
  std::string projectId;
  std::optional<std::string> agentSessionId;
  bool operator==(const SessionListEntry&) const = default;
};

// What the next turn of a binding does: resume `agent_session_id` when it is set, else start afresh.
struct TurnTarget {
  std::string work_dir;
  std::optional<std::string> agent_session_id;
  bool operator==(const TurnTarget&) const = default;
};

// Digits with at most one leading "+", trimmed, fitting 64 bits; none otherwise.
std::optional<uint64_t> parse_pick_number(std::string_view text);

// The trusted entries of projects.json in file order, read afresh; empty when the file is unusable.
std::vector<TrustedProject> list_trusted_projects();
// A project's sessions that are not archived, newest first, read afresh from the sessions index.
std::vector<SessionListEntry> list_project_sessions(const std::optional<std::string>& project_id);

// A fresh binding of the chosen project, or "project_not_found:<text>".
Result<ScopeBinding> resolve_project_pick(const std::vector<TrustedProject>& projects, std::string_view text);
// The binding switched to the chosen session, or "session_not_found:<text>".
Result<ScopeBinding> resolve_session_pick(const ScopeBinding& binding, const std::vector<SessionListEntry>& sessions,
                                          std::string_view text);
// The chosen account's id, or one of the English error texts of a failed pick.
Result<std::string> resolve_account_pick(const std::vector<SavedAccount>& accounts, std::string_view text);

TurnTarget turn_target(const ScopeBinding& binding);

}  // namespace morvet
