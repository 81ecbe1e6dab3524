// Bringing agent CLI sessions into the workbench: importing one (or the newest ones) as linked sessions.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "session_manager/manager.hpp"
#include "stores/sessions_index.hpp"

namespace morvet {

inline constexpr uint32_t kImportAllDefaultLimit = 50;
inline constexpr uint32_t kImportAllMaxLimit = 100;

// The workbench session linked to the agent session: the existing one, or a new one holding the CLI
// conversation's user and assistant turns. A given `dir` must pass check_cli_session_dir. A new chat whose
// turns could not be saved goes again through the manager's delete.
Result<SessionMeta> import_cli_session(SessionManager& sessions, const AppHandle& app,
                                       std::string_view agent_session_id, const std::optional<std::string>& dir,
                                       const std::optional<std::string>& project_id,
                                       std::string_view session_data_mode);

// Imports the newest unlinked sessions (at most `limit`, default 50, capped at 100); failures of single
// imports are logged and skipped. Fails only when the listing fails.
Result<std::vector<SessionMeta>> import_all_cli_sessions(SessionManager& sessions, const AppHandle& app,
                                                         std::optional<uint32_t> limit,
                                                         std::string_view session_data_mode);

}  // namespace morvet
