// The manager's core as the folder's own tests reach it: they drive the components on it directly.
#pragma once
#include <memory>

#include "session_manager/manager.hpp"
#include "session_manager/session_core.hpp"

namespace morvet {

// Befriended by the manager; only this folder's tests include it (scripts/check_layering.py).
struct SessionManagerCoreAccess {
  static const std::shared_ptr<SessionCore>& core(const SessionManager& m) { return m.core_; }
};

namespace test {

inline SessionCore& core_of(const SessionManager& m) { return *SessionManagerCoreAccess::core(m); }
inline std::shared_ptr<SessionCore> core_of(const std::shared_ptr<SessionManager>& m) {
  return SessionManagerCoreAccess::core(*m);
}

}  // namespace test
}  // namespace morvet
