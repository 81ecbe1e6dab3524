// Reading the tool ledger for the audit view: the newest entries, and filtered JSON Lines export.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "permissions/tool_ledger.hpp"

namespace morvet {

struct AuditLedgerFilter {
  std::optional<std::string> fromTs;
  std::optional<std::string> toTs;
  std::optional<std::string> event;
  std::optional<std::string> sessionId;
};
// Absent or null keys mean no condition; a value that is not text is an error.
void from_json(const Json& j, AuditLedgerFilter& f);

inline constexpr uint32_t kAuditListDefault = 200;
inline constexpr uint32_t kAuditListMax = 1000;

uint32_t effective_list_limit(std::optional<uint32_t> limit);

// Newest (nearest the end of the file) first; never fails.
std::vector<ToolLedgerEntry> list_tool_ledger(std::optional<uint32_t> limit);

// The matching entries, one redacted JSON line each; empty when nothing matches or on a read failure.
std::string export_tool_ledger(const AuditLedgerFilter& filter);

std::optional<int64_t> parse_filter_bound_ms(const std::optional<std::string>& text);

}  // namespace morvet
