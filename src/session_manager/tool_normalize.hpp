// Tool-call normalisation: shown kind and title, edit texts, produced media and the turn's open/finished tool calls.
#pragma once
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "stores/message_journal.hpp"

namespace morvet {

namespace fs = std::filesystem;

struct NormalizedTool {
  std::string kind;
  std::string title;
};

struct EditTexts {
  std::optional<std::string> before;
  std::optional<std::string> after;
};

inline constexpr size_t kEditTextChars = 200000;

NormalizedTool normalize_tool_kind_and_title(const Json& tool_call, std::string_view resolved_title,
                                             std::string_view resolved_kind);
bool tool_output_may_name_media(std::string_view recorded_name, std::string_view kind, std::string_view title,
                                const Json& tool_call);
EditTexts edit_before_after(const Json& tool_call);
std::optional<std::string> structured_media_ref(const Json& tool_call);
std::optional<std::string> output_text_media_ref(const Json& tool_call);

// Where produced media may come from and how a file is made servable. Media named by agent or tool
// output is accepted only inside the project, the application home or the temporary folder, and only
// that one file is registered with the media servers.
struct MediaScope {
  // The path allowlist test (registered roots); absent means nothing is in the allowlist.
  std::function<bool(const fs::path&)> in_allowlist;
  // Makes exactly this file (as named) reachable by the media servers while it lies in one of the
  // folders given (the ones it was accepted for); absent means nothing is registered.
  std::function<void(const fs::path& named, const std::vector<fs::path>& within)> allow_file;
  // Folders besides the project where produced media may lie; empty means the application home
  // and the temporary folder.
  std::vector<fs::path> extra_roots;
};
// The scope the application installed (set once at start-up).
const MediaScope& media_scope();
void set_media_scope(MediaScope scope);
// The application's scope: the path scope's allowlist, and single-file registration in it.
MediaScope path_scope_media_scope();

std::optional<std::string> resolve_media_ref(std::string_view candidate, const std::optional<std::string>& project_root,
                                             bool force, const MediaScope& scope = media_scope());
std::optional<std::string> pick_generated_media(const std::optional<std::string>& structured,
                                                const std::optional<std::string>& output_text,
                                                const std::optional<std::string>& project_root,
                                                const MediaScope& scope = media_scope());
std::optional<std::string> path_attachment_ref(const std::optional<std::string>& path,
                                               const std::optional<std::string>& project_root,
                                               const MediaScope& scope = media_scope());
bool attachments_contain_path(const std::vector<MessageAttachmentStored>& attachments, std::string_view path);

// The turn's tool-call bookkeeping, on the entry's sets (the caller holds the entry's table lock).
struct ToolSets {
  std::set<std::string>& open;
  std::map<std::string, std::chrono::steady_clock::time_point>& started_at;
  std::set<std::string>& finished;
};
// A finished status closes the call (true when it was open); another status opens it unless it has
// finished (true when it was just opened).
bool track_tool_status(ToolSets sets, const std::string& tool_call_id, std::string_view status,
                       std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());
bool tool_id_finished(const std::set<std::string>& finished, const std::string& tool_call_id);
void release_open_tool(ToolSets sets, const std::string& tool_call_id);

}  // namespace morvet
