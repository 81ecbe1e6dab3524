// The agent CLI's session store read as records: listing, summaries, folder-name decoding and the
// shared readers of chat_history.jsonl content.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "agent_config/memory_files.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace morvet {

// At most this many sessions come back from a listing (the newest).
inline constexpr size_t kCliSessionListMax = 200;

// One agent CLI session as the workbench describes it.
struct CliSessionEntry {
  std::string agentSessionId;
  std::string title;
  std::optional<std::string> cwd;
  std::string updatedAt;
  std::string dir;
  uint32_t numMessages = 0;
  bool alreadyLinked = false;
  std::optional<std::string> appSessionId;
  std::string sourceHome;
  std::optional<std::string> firstPrompt;
};
// `cwd` always written (null when absent); `appSessionId` and `firstPrompt` left out when absent.
void to_json(Json& j, const CliSessionEntry& e);

// Agent session id -> the workbench session holding it (the later index entry wins).
using LinkedSessionMap = std::unordered_map<std::string, std::string>;
LinkedSessionMap build_linked_session_map();

// What the listing takes from a summary.json (with its fallbacks applied).
struct CliSessionSummary {
  std::string title;
  std::string updatedAt;
  std::optional<std::string> cwd;
  uint32_t numMessages = 0;
};
CliSessionSummary read_session_summary(const std::filesystem::path& summary_path, std::string_view fallback_cwd,
                                       std::string_view agent_session_id);

// A cwd folder name back to the working folder ("%2Fsrv" -> "/srv"); a name that is not UTF-8 gives "".
std::string decode_cwd_dir_name(std::string_view name);
// path_compare_key (agent_config/memory_files) gives the comparison form of a working folder.
// Equal non-empty comparison keys.
bool cwd_matches(std::string_view a, std::string_view b);

// The text of a chat_history "content" value: a string, the strings and "text" members of an array
// joined by line feeds, or an object's "text".
std::string content_to_text(const Json& content);
// The trimmed text between the first "<user_query>" and the "</user_query>" after it; nothing when blank.
std::optional<std::string> strip_user_query(std::string_view text);

// The object lines of a JSON Lines text (blank, unparsable and non-object lines skipped).
std::vector<Json> json_object_lines(std::string_view text);
// A whole file as UTF-8 text, or the reason it could not be read.
Result<std::string> read_utf8_file(const std::filesystem::path& path);

// The admitted sessions of one cwd folder, in directory order.
std::vector<CliSessionEntry> collect_cwd_dir_sessions(const std::filesystem::path& cwd_dir, std::string_view fallback_cwd,
                                                      std::string_view source_home, const LinkedSessionMap& linked);

// Every admitted session of the store, newest first, at most kCliSessionListMax.
Result<std::vector<CliSessionEntry>> list_cli_sessions(std::string_view session_data_mode);

// The newest session recorded for a working folder, or nothing.
Result<std::optional<CliSessionEntry>> find_latest_cli_session_for_cwd(std::string_view cwd,
                                                                      std::string_view session_data_mode);

}  // namespace morvet
