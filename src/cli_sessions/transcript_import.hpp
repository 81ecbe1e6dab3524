// Conversations from elsewhere as new sessions: reading pasted or picked transcripts (JSON message
// lists, Markdown-like text) and storing the messages as a session.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "stores/sessions_index.hpp"

namespace morvet {

inline constexpr const char* kTranscriptDialogTitle = "Import conversation / 导入对话";
// Without a given title, the first user line is cut to this many characters.
inline constexpr size_t kTranscriptTitleChars = 40;

// One message of a transcript: role "user" or "assistant", trimmed non-empty content.
struct TranscriptMessage {
  std::string role;
  std::string content;
  bool operator==(const TranscriptMessage&) const = default;
};

// The canonical role for a speaker alias (user, human, me, prompt / assistant, ai, bot, zivo, model,
// agent) with the trimmed content; nothing for another role or a blank content.
std::optional<TranscriptMessage> normalize_transcript_message(std::string_view role, std::string_view content);

// Messages of a JSON list whose objects carry role (or author) and content (or text, message).
Result<std::vector<TranscriptMessage>> transcript_messages_from_items(const Json& items);

// The messages of a transcript text, its format recognised; writes nothing.
Result<std::vector<TranscriptMessage>> parse_transcript_messages(std::string_view text);

// Stores the messages as a new session (title: the given one, else the first user line, else
// "Imported chat").
Result<SessionMeta> create_session_from_transcript(std::vector<TranscriptMessage> messages,
                                                   const std::optional<std::string>& title,
                                                   const std::optional<std::string>& project_id);

// parse_transcript_messages, then create_session_from_transcript.
Result<SessionMeta> parse_transcript_text(std::string_view text, const std::optional<std::string>& title,
                                          const std::optional<std::string>& project_id);

// A transcript file as a new session; without a title the file name less its last extension.
Result<SessionMeta> import_transcript_file(const std::filesystem::path& path, const std::optional<std::string>& title,
                                           const std::optional<std::string>& project_id);

}  // namespace morvet
