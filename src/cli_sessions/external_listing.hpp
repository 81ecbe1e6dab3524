// Listing the other clients' transcripts of a project folder, newest first, and detecting which of
// those clients are present.
#pragma once
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli_sessions/external_transcripts.hpp"

namespace morvet {

// A listing reads at most this head of each transcript.
inline constexpr size_t kTranscriptHeadBytes = 262144;

// "\" as "/", trailing "/" removed, ASCII letters lower-cased; not trimmed.
std::string normalize_cwd_key(std::string_view cwd);

// The summary of a transcript's head; nothing when it cannot be read or holds no user message.
std::optional<ExternalSessionSummary> summarize_transcript_file(ExternalSessionKind kind, std::string_view id,
                                                                const std::filesystem::path& path,
                                                                const std::optional<std::string>& cwd);

// The transcripts of the selected clients (all without `kinds`) whose working folder is `project_cwd`
// (every one without it), newest first, at most max(limit, 1).
std::vector<ExternalSessionSummary> list_external_sessions(const std::optional<std::string>& project_cwd, size_t limit,
                                                           const std::optional<std::vector<ExternalSessionKind>>& kinds);

// The clients whose transcript folder exists.
std::vector<ExternalSessionKind> detect_external_clients();

}  // namespace morvet
