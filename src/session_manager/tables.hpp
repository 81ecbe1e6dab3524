// The session manager's tables for the files of session_manager/ (and their tests); no other folder includes it.
#pragma once
#include "session_manager/manager.hpp"

namespace morvet {

struct SessionTablesAccess {
  static SessionTables& of(SessionManager& m) { return m; }
};

inline SessionTables& tables(SessionManager& m) { return SessionTablesAccess::of(m); }

}  // namespace morvet
