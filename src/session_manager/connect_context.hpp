// What the steps of one connect share, for the files that hold those steps.
#pragma once
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "session_manager/process_fingerprint.hpp"
#include "session_manager/resolved_prefs.hpp"
#include "session_manager/session_core.hpp"
#include "stores/settings.hpp"

namespace morvet {

// What the steps of one connect share: its inputs, what the early steps resolved, and the reuse search.
struct ConnectContext {
  AppHandle app;
  AppSettings settings;
  uint32_t limit = 1;
  SessionMeta meta;
  std::string sid;
  std::string cwd;
  ResolvedComposerPrefs prefs;
  PermissionPolicy policy = PermissionPolicy::Ask;
  std::string agent_model;
  std::optional<std::string> resume_id;
  bool fork_pending = false;
  // The label a process spawned by this connect gets.
  std::string label;
  // Inputs of reuse and spawn.
  bool has_history = false;
  std::string sandbox;
  bool custom_route = false;
  std::string rules;
  ProcessFingerprint target;
  // The reuse search: the best process found and why the others were turned down.
  struct Candidate {
    std::shared_ptr<AcpClient> client;
    std::string label;
    Instant last_activity;
    std::optional<std::string> reused_from;
  };
  std::optional<Candidate> candidate;
  std::vector<std::string> reasons;
};

}  // namespace morvet
