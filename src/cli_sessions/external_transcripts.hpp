// Transcripts that Cursor, Claude Code and Codex keep under the home folder: the path guard, the
// per-client parsers, titles and working folders, the preview and continuing one as a new session.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli_sessions/transcript_import.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "stores/sessions_index.hpp"

namespace morvet {

// In the order detection and listing visit them.
enum class ExternalSessionKind { Cursor, ClaudeCode, Codex };
inline constexpr ExternalSessionKind kExternalSessionKinds[] = {
    ExternalSessionKind::Cursor, ExternalSessionKind::ClaudeCode, ExternalSessionKind::Codex};

// "cursor", "claude_code", "codex".
std::string_view external_kind_id(ExternalSessionKind kind);
// "Cursor", "Claude Code", "Codex".
std::string_view external_kind_label(ExternalSessionKind kind);
std::optional<ExternalSessionKind> parse_external_kind(std::string_view id);
// The client's transcript folder under the user's home folder, derived on every call.
std::filesystem::path external_client_root(ExternalSessionKind kind);

// Preview and continue read whole files only up to this size; a bigger one is refused.
inline constexpr uintmax_t kExternalTranscriptMaxBytes = 64ull * 1024 * 1024;
inline constexpr uint32_t kPreviewDefaultChars = 12000;
inline constexpr uint32_t kPreviewMinChars = 200;
inline constexpr uint32_t kPreviewMaxChars = 200000;
inline constexpr size_t kTranscriptTitleMaxChars = 80;

struct ExternalSessionSummary {
  ExternalSessionKind kind = ExternalSessionKind::Cursor;
  std::string id;
  std::string path;
  std::optional<std::string> cwd;
  std::string title;
  uint64_t userTurns = 0;
  uint64_t updatedAtMs = 0;
};
// Keys kind, id, path, cwd (null when absent), title, userTurns, updatedAtMs.
void to_json(Json& j, const ExternalSessionSummary& s);

struct ExternalSessionPreview {
  ExternalSessionSummary summary;
  std::string excerpt;
  uint64_t totalChars = 0;
  bool truncated = false;
};
void to_json(Json& j, const ExternalSessionPreview& p);

// True when the canonical path lies in (or is) the canonical client root of the kind.
bool is_external_transcript_path(ExternalSessionKind kind, std::string_view path);

// The text parts of a content value (string, or array of text and tool blocks).
std::vector<std::string> transcript_content_parts(const Json& content);
// The messages of a transcript of the kind, in file order; unreadable lines are skipped.
std::vector<TranscriptMessage> parse_external_transcript(ExternalSessionKind kind, std::string_view text);
// The first real user message's first non-blank line, cut to 80 characters; "Untitled" without one.
std::string derive_transcript_title(const std::vector<TranscriptMessage>& messages);

std::optional<std::string> claude_transcript_cwd(std::string_view text);
std::optional<std::string> codex_transcript_cwd(std::string_view text);
// "Users-dev-app" -> "/Users/dev/app"; nothing for an empty name, a dot name or one without "-".
std::optional<std::string> decode_project_folder_name(std::string_view name);
// The existing folder a path with every "-" written as "/" stands for, or the candidate unchanged.
std::string resolve_dash_path(std::string_view candidate);
// The working folder of a Cursor transcript, from its project folder's name.
std::optional<std::string> cursor_transcript_cwd(const std::filesystem::path& transcript);
// Modification time in milliseconds since the epoch; 0 when unknown.
uint64_t transcript_mtime_ms(const std::filesystem::path& path);
// Messages whose role is exactly "user".
uint64_t count_user_turns(const std::vector<TranscriptMessage>& messages);

// The summary and a plain-text excerpt cut to `max_chars` (200..200000, default 12000).
Result<ExternalSessionPreview> read_external_session(ExternalSessionKind kind, std::string_view path,
                                                     std::optional<uint32_t> max_chars);
// The transcript as a new workbench session titled "<label> · <title>".
Result<SessionMeta> continue_external_session(ExternalSessionKind kind, std::string_view path,
                                              const std::optional<std::string>& project_id);

}  // namespace morvet
