// The records a client migration scan offers and its apply reads back, their JSON form, the seen-ids
// file, and the path-text helpers the scan and the apply share.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <variant>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace morvet {

enum class MigrationClient { Cursor, Vscode, ClaudeCode, Codex };
enum class MigrationItemKind { Project, Rule, McpServer, Setting };
enum class MigrationFidelity { Direct, Partial };

// "cursor", "vscode", "claude_code", "codex".
std::string_view migration_client_id(MigrationClient c);
// "Cursor", "VS Code", "Claude Code", "Codex".
std::string_view migration_client_name(MigrationClient c);
std::string_view migration_kind_id(MigrationItemKind k);
std::string_view migration_fidelity_id(MigrationFidelity f);

struct McpStdio {
  std::string command;
  std::vector<std::string> args;
  bool operator==(const McpStdio&) const = default;
};
struct McpHttp {
  std::string url;
  bool operator==(const McpHttp&) const = default;
};
using McpTransport = std::variant<McpStdio, McpHttp>;

struct SettingString {
  std::string value;
  bool operator==(const SettingString&) const = default;
};
struct SettingBool {
  bool value = false;
  bool operator==(const SettingBool&) const = default;
};
using SettingValue = std::variant<SettingString, SettingBool>;

struct ProjectPayload {
  std::string path;
  bool exists = false;
  bool operator==(const ProjectPayload&) const = default;
};
struct RulePayload {
  std::string source_path;
  std::optional<std::string> workspace_root;
  std::string body;
  bool always_apply = false;
  std::vector<std::string> globs;
  bool operator==(const RulePayload&) const = default;
};
struct McpServerPayload {
  std::string name;
  McpTransport transport;
  std::vector<std::string> env_keys;
  bool operator==(const McpServerPayload&) const = default;
};
struct SettingPayload {
  std::string key;
  SettingValue value;
  std::string source_key;
  bool operator==(const SettingPayload&) const = default;
};
struct KeybindingPayload {
  std::string action;
  std::string shortcut;
  std::string source_command;
  bool operator==(const KeybindingPayload&) const = default;
};
using Payload = std::variant<ProjectPayload, RulePayload, McpServerPayload, SettingPayload, KeybindingPayload>;

struct Candidate {
  std::string id;
  MigrationClient client = MigrationClient::Cursor;
  MigrationItemKind kind = MigrationItemKind::Project;
  MigrationFidelity fidelity = MigrationFidelity::Direct;
  std::string title;
  std::string subtitle;
  bool recommended = false;
  Payload payload;
  bool operator==(const Candidate&) const = default;
};

// Keys in their written order; `workspace_root` null when absent.
Json candidate_json(const Candidate& c);
// Every listed key required (tags included), unknown keys ignored; the error names the key or value.
Result<Candidate> read_candidate(const Json& j);
// The same from text of our own (a kept scan), where a key given twice is refused too.
Result<Candidate> parse_candidate(std::string_view text);

struct ClientMigrationApplyArgs {
  std::vector<Candidate> selected;
  std::vector<std::string> seenIds;
};
Result<ClientMigrationApplyArgs> read_apply_args(const Json& j);

// The normalised text after its last "/", or all of it.
std::string path_text_file_name(std::string_view text);

// <app home>/migration-seen.json.
std::filesystem::path migration_seen_path();
// The ids of the seen-ids file; empty on any fault.
std::unordered_set<std::string> load_migration_seen_ids();
// Sorted, without duplicates, pretty with two spaces; "[]" when empty. Written through the store lock.
Status save_migration_seen_ids(const std::unordered_set<std::string>& ids);

}  // namespace morvet
