// Command bodies of a session's media: its media roots, relative media paths and the session window.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "commands/body.hpp"

namespace morvet {

struct SessionMediaRoots {
  std::optional<std::filesystem::path> agentSessionDir;
  std::optional<std::string> projectPath;
};
SessionMediaRoots resolve_session_media_roots(std::string_view session_id);

// A relative path naming a regular file directly under `root`; no "..", no absolute paths.
std::optional<std::filesystem::path> resolve_relative_media_path(const std::filesystem::path& root,
                                                                 std::string_view relative);

// The page a session window shows.
std::string session_window_page(std::string_view trimmed_id);

void bind_session_media_commands(CommandBodies& bodies);

}  // namespace morvet
