// The audit trail of tool use: "<app home>/audit/tool_ledger.jsonl", its rotation, pruning and pending requests.
#pragma once
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/json.hpp"
#include "core/result.hpp"

namespace morvet {

namespace fs = std::filesystem;

struct ToolLedgerEntry {
  std::string ts;
  std::optional<std::string> sessionId;
  std::optional<std::string> projectPath;
  std::string toolName;
  std::string event;
  std::optional<std::string> permission;
  std::optional<std::string> outcome;
  std::optional<std::string> summary;
  bool operator==(const ToolLedgerEntry&) const = default;
};
// Keys in the ledger's order; absent optional fields are left out.
void to_json(Json& j, const ToolLedgerEntry& e);

inline constexpr uintmax_t kToolLedgerMaxBytes = 2097152;
// The ledger is rotated at kToolLedgerMaxBytes; one this much larger is not the app's to take in whole.
inline constexpr size_t kToolLedgerReadCap = 32 * static_cast<size_t>(kToolLedgerMaxBytes);
inline constexpr size_t kPendingToolStartsMax = 512;

// Serialises every access to the ledger file within the process.
std::mutex& tool_ledger_lock();

// Builds the record (fields cleaned, UTC stamp); writes nothing.
ToolLedgerEntry record_tool_ledger_event(std::string_view session_id, const std::optional<std::string>& project_path,
                                         std::string_view tool_name, std::string_view event,
                                         const std::optional<std::string>& permission = std::nullopt,
                                         const std::optional<std::string>& outcome = std::nullopt,
                                         const std::optional<std::string>& summary = std::nullopt);

// Appends one line, then rotates past 2 MiB and prunes by the retention setting. Failures are logged only.
void append_tool_ledger(const ToolLedgerEntry& entry);

// "<app home>/audit/tool_ledger.jsonl"; creates the folder (ignoring a failure).
fs::path tool_ledger_path();

// One ledger line without its line feed: the values redacted, compact JSON, a trailing blank.
Result<std::string> tool_ledger_line(const ToolLedgerEntry& entry);

// Drops entries older than 7, 30 or 90 days (other values do nothing). The caller holds the ledger lock.
Result<uint32_t> prune_tool_ledger(const fs::path& ledger, uint32_t retention_days);
// The ledger's lines, each without its line break, read whole through the file door (opened without
// blocking, a regular file only, at most kToolLedgerReadCap).
Result<std::vector<std::string>> read_tool_ledger_lines(const fs::path& ledger);

// 7, 30 or 90 from the settings; 0 for any other value.
uint32_t audit_ledger_retention_days();
uint32_t effective_retention_days(uint32_t days);

// The prune command: under the lock, with the days given (else the setting).
Result<uint32_t> prune_tool_ledger_now(std::optional<uint32_t> retention_days);
// The clear command: under the lock, truncates the ledger ("clear: {}") and empties the pending map.
Status clear_tool_ledger();

std::optional<ToolLedgerEntry> parse_tool_ledger_line(std::string_view line);

// Milliseconds since the epoch of an RFC 3339 date-time (any offset) or "%Y-%m-%dT%H:%M:%SZ".
std::optional<int64_t> parse_ledger_ts_ms(std::string_view text);
// Midnight UTC of a "%Y-%m-%d" date (month and day may have one digit).
std::optional<int64_t> parse_ymd_date_ms(std::string_view text);
// "YYYY-MM-DDTHH:MM:SS.mmmZ" of the current time.
std::string ledger_now_ts();

void record_pending_tool_start(std::string_view session_id, uint64_t request_id, std::string_view tool_name,
                               std::string_view summary);
std::optional<std::pair<std::string, std::string>> take_pending_tool_start(std::string_view session_id,
                                                                           uint64_t request_id);
void clear_pending_tool_starts();
size_t pending_tool_starts_size();

}  // namespace morvet
