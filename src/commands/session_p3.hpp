// Command bodies of session media roots, relative media, the session window and agent CLI sessions.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "commands/command.hpp"

namespace morvet {

struct SessionMediaRoots {
  std::optional<std::filesystem::path> agentSessionDir;
  std::optional<std::string> projectPath;
};
SessionMediaRoots resolve_session_media_roots(std::string_view session_id);

// A relative path naming a regular file directly under `root`; no "..", no absolute paths.
std::optional<std::filesystem::path> resolve_relative_media_path(const std::filesystem::path& root,
                                                                 std::string_view relative);

inline constexpr size_t kRewindPreviewChars = 80;
// The content on one line (white space runs become one space), cut to 80 characters; "…" when empty.
std::string rewind_preview(std::string_view content);

// The page a session window shows.
std::string session_window_page(std::string_view trimmed_id);

void bind_session_p3_commands(CommandBodies& bodies);

}  // namespace morvet
