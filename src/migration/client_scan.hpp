// The client migration scan: which of Cursor, VS Code, Claude Code and Codex are present, their
// candidates in display order, the notes on what does not carry over, and what is new since the last
// apply.
#pragma once
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/json.hpp"
#include "migration/candidates.hpp"
#include "migration/item_readers.hpp"
#include "migration/scan_context.hpp"

namespace morvet {

struct NotApplicableItem {
  MigrationClient client = MigrationClient::Cursor;
  std::string what;
  std::string why;
};

struct MigrationScanResult {
  std::vector<MigrationClient> installed;
  std::vector<Candidate> candidates;
  std::vector<NotApplicableItem> notApplicable;
  std::vector<std::string> newIds;
  bool hasPreviousImport = false;
};
// Keys installed, candidates, notApplicable, newIds, hasPreviousImport.
Json scan_result_json(const MigrationScanResult& r);

// Section name → key → value of a Codex config.toml text, read line by line.
using ConfigSections = std::map<std::string, std::map<std::string, ConfigValue>>;
ConfigSections parse_config_sections(std::string_view text);

// Reads only; never fails.
MigrationScanResult scan_client_migration(const ScanContext& ctx, const std::vector<std::string>& roots,
                                          const std::unordered_set<std::string>& seen);

// The command's work: the given roots plus the registered projects' existing folders, the home
// folder's context and the seen ids; the candidates are kept for the next apply.
MigrationScanResult run_client_migration_scan(const std::vector<std::string>& project_roots);

}  // namespace morvet
