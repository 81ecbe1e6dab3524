// The agent CLI's own recorded sessions on disk: locating a session folder and deleting one safely.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace morvet {

// The agent session's folder under `<agent home>/sessions`: first inside the working folder's own
// sub-folder, otherwise the first sub-folder (in listing order) holding a directory named by the id.
std::optional<std::filesystem::path> find_cli_session_dir(std::string_view agent_session_id,
                                                          const std::optional<std::string>& cwd,
                                                          std::string_view session_data_mode);

// The check every read or removal of a caller-named session folder passes: the canonical folder is a
// directory exactly two levels below the canonical sessions root and its last component is the id.
// Answers the canonical folder.
Result<std::filesystem::path> check_cli_session_dir(std::string_view agent_session_id, std::string_view dir,
                                                    std::string_view session_data_mode);

// Removes an agent session folder (the given one, or the single one named by the id).
Status delete_cli_session(std::string_view agent_session_id, const std::optional<std::string>& dir,
                          std::string_view session_data_mode);

}  // namespace morvet
