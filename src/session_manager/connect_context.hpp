// What the steps of one connect share, for the files that hold those steps.
#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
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
  // The caller's hold of the connect lock, let go across every wait on an agent (`OutsideConnectLock`).
  ConnectHold* connect_hold = nullptr;
  // This connect's mark on the entry it makes (SessionEntry::connect_serial).
  uint64_t serial = 0;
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

// A wait within a connect on its agent or on its chat's own saves: the connect lock is let go for it, so
// that the other chats' connects and sends never wait on this chat's agent or disk, and taken again after.
class OutsideConnectLock {
 public:
  explicit OutsideConnectLock(const ConnectContext& c)
      : hold_(c.connect_hold && c.connect_hold->owns_lock() ? c.connect_hold : nullptr) {
    if (hold_) hold_->unlock();
  }
  ~OutsideConnectLock() {
    if (hold_) hold_->lock();
  }
  OutsideConnectLock(const OutsideConnectLock&) = delete;
  OutsideConnectLock& operator=(const OutsideConnectLock&) = delete;

 private:
  ConnectHold* hold_;
};

// Whether the slot holds the entry this connect made for its chat.
inline bool holds_own_entry(const std::optional<SessionEntry>& slot, const ConnectContext& c) {
  return slot && slot->session_id == c.sid && slot->connect_serial == c.serial;
}

}  // namespace morvet
