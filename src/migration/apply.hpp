// Applying chosen migration candidates: projects registered, rules written as Markdown files, MCP
// server tables added switched off, settings and keybindings reported, and the seen ids recorded.
#pragma once
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "migration/candidates.hpp"

namespace morvet {

struct MigrationOutcome {
  // "added_project", "wrote_rule", "added_mcp", "applied_setting", "applied_keybinding", "skipped", "failed".
  std::string kind;
  // The kind's keys in their written order.
  Json fields = Json::object();
};
Json outcome_json(const MigrationOutcome& o);

struct MigrationApplyResult {
  std::vector<std::pair<std::string, MigrationOutcome>> outcomes;
  uint64_t succeeded = 0;
  uint64_t failed = 0;
};
Json apply_result_json(const MigrationApplyResult& r);

// The rule file's name: "imported-<client>-<slug>.md".
std::string imported_rule_file_name(MigrationClient client, std::string_view source_path);
// The imported rule file's text: front matter, the provenance comment, the trimmed body.
std::string imported_rule_text(MigrationClient client, const RulePayload& rule);
// The `[mcp_servers.<name>]` block appended for a server (and its `.env` table of empty values).
std::string mcp_server_block(const McpServerPayload& server);

// Applies each candidate in order (one the last scan did not offer as it is fails), then records the
// seen ids; fails only when that last write does.
Result<MigrationApplyResult> apply_client_migration(const ClientMigrationApplyArgs& args);

}  // namespace morvet
