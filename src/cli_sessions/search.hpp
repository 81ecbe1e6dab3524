// Searching the agent CLI's sessions: the CLI's own `sessions search` (JSON or text answer) completed
// from the on-disk listing, with a local filter over the listing as the fallback.
#pragma once
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli_sessions/store.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace morvet {

// How long one run of the CLI's search may take before it is killed.
inline constexpr std::chrono::milliseconds kCliSearchRunLimit{25000};
inline constexpr uint32_t kCliSearchDefaultLimit = 40;
inline constexpr uint32_t kCliSearchMaxLimit = 100;
// What is read of each stream of a search run: the most hits asked for fit many times over. An answer
// cut there is read as any answer, from what was kept: each hit it holds is a match all the same.
inline constexpr size_t kCliSearchOutputBytes = size_t{4} << 20;
inline constexpr size_t kCliSearchPromptChars = 500;

// One search row: a CliSessionEntry plus where the hit came from.
struct CliSessionSearchHit {
  CliSessionEntry entry;
  std::optional<std::string> status;
  std::string source;  // "cli" or "local"
};
// The ten keys of CliSessionEntry, then `status` (left out when absent) and `source`.
void to_json(Json& j, const CliSessionSearchHit& h);

// One session as the CLI's output names it.
struct CliSearchMatch {
  std::string id;
  std::string title;
  std::optional<std::string> firstPrompt;
  std::optional<std::string> status;
  std::optional<std::string> updated;
};

struct CliSearchRunOutput {
  std::string stdout;  // lossy UTF-8, untrimmed
  std::string stderr;
  bool success = false;
};

// 40 when absent, clamped to 1..100.
uint32_t effective_search_limit(std::optional<uint32_t> limit);

// Runs `<cli> sessions search -n <limit> [--json] -- <query>` without a shell, MORVET_HOME set to
// `home_text`, stdin closed; killed with its process group when `run_limit` passes.
Result<CliSearchRunOutput> run_cli_sessions_search(const std::string& cli_path, const std::string& home_text,
                                                   const std::string& query, uint32_t limit, bool json,
                                                   std::chrono::milliseconds run_limit = kCliSearchRunLimit);

// Matches of a JSON answer; nothing when the text is not one JSON array or object of the known shapes.
std::optional<std::vector<CliSearchMatch>> parse_search_hits_json(std::string_view stdout_text);
// Matches of the human-readable layout (header line per session, indented title and prompt lines).
std::vector<CliSearchMatch> parse_search_hits_text(std::string_view stdout_text);
// The trimmed text, cut to 240 characters with "…".
std::string error_output_excerpt(std::string_view text);

// The listed sessions whose title, id, working folder or first prompt contain the query (ASCII case
// ignored), in listing order, at most `limit`.
Result<std::vector<CliSessionSearchHit>> filter_cli_sessions_locally(std::string_view query, uint32_t limit,
                                                                     std::string_view session_data_mode);

// The search: the CLI's answer when it gives one, else the local filter.
Result<std::vector<CliSessionSearchHit>> search_cli_sessions(std::string_view query, std::optional<uint32_t> limit,
                                                             std::string_view session_data_mode,
                                                             const std::optional<std::string>& cli_path,
                                                             std::chrono::milliseconds run_limit = kCliSearchRunLimit);

}  // namespace morvet
