// The migration records' JSON form, the seen-ids file and the shared path-text helpers.
#include "migration/candidates.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <system_error>

#include "core/file_io.hpp"
#include "core/json_strict.hpp"
#include "core/paths.hpp"
#include "core/store.hpp"
#include "core/text_util.hpp"

namespace morvet {

namespace {

// Converts migration candidates to JSON and back, and keeps the set of already seen ids on disk.
// Writing picks the payload's keys with a visitor; reading uses helpers that throw on the first
// fault, which the public readers hand back as a failed Result. Both directions share the id
// tables below, whose positions match the enum values, so a tag written here reads back as the
// same value. The seen ids go their own way: loading falls back to an empty set, while saving
// reports what went wrong.
constexpr std::array<std::string_view, 4> kClientIds = {"cursor", "vscode", "claude_code", "codex"};
// The order must follow MigrationItemKind, because indexes are cast to the enum and back: "rule"
// at index 1 is Rule. Reordering one side alone would still compile and swap meanings.
constexpr std::array<std::string_view, 4> kKindIds = {"project", "rule", "mcp_server", "setting"};
constexpr std::array<std::string_view, 2> kFidelityIds = {"direct", "partial"};
// One entry longer than kKindIds: a keybinding has a payload shape but no item kind of its own.
// The positions are the case numbers in read_payload.
constexpr std::array<std::string_view, 5> kPayloadTypes = {"project", "rule", "mcp_server", "setting", "keybinding"};
constexpr std::array<std::string_view, 2> kTransportKinds = {"stdio", "http"};
constexpr std::array<std::string_view, 2> kSettingKinds = {"string", "bool"};

// The index of the variant a string names, in the reader's "unknown variant" wording otherwise.
template <size_t N>
size_t read_variant(const Json* v, std::string_view name, const std::array<std::string_view, N>& variants) {
  const std::string text = read_string(v, name);
  for (size_t i = 0; i < N; ++i) {
    if (variants[i] == text) return i;
  }
  std::string listed;
  // The transport kind "ftp" lists `stdio`, `http` in the error; the separator is left out before
  // the first name.
  for (auto variant : variants) listed += fmt::format("{}`{}`", listed.empty() ? "" : ", ", variant);
  throw JsonReadError(fmt::format("unknown variant `{}`, expected one of {}", text, listed));
}

std::vector<std::string> read_strings(const Json* v, std::string_view name) {
  // A null pointer means the key is absent, which is an error here. An explicit JSON null does go
  // on to the list reader.
  if (!v) throw JsonReadError(fmt::format("missing field `{}`", name));
  return read_string_list_or(v, name);
}

Json transport_json(const McpTransport& t) {
  Json j = Json::object();
  if (const auto* s = std::get_if<McpStdio>(&t)) {
    j["kind"] = "stdio";
    j["command"] = s->command;
    j["args"] = s->args;
  } else {
    j["kind"] = "http";
    j["url"] = std::get<McpHttp>(t).url;
  }
  return j;
}

// The tag is read first and decides which keys are looked up, so a "url" next to the kind "stdio"
// is ignored.
McpTransport read_transport(const Json& j) {
  if (read_variant(field(j, "kind"), "kind", kTransportKinds) == 0) {
    return McpStdio{read_string(field(j, "command"), "command"), read_strings(field(j, "args"), "args")};
  }
  return McpHttp{read_string(field(j, "url"), "url")};
}

Json setting_value_json(const SettingValue& v) {
  Json j = Json::object();
  if (const auto* s = std::get_if<SettingString>(&v)) {
    j["kind"] = "string";
    j["value"] = s->value;
  } else {
    j["kind"] = "bool";
    j["value"] = std::get<SettingBool>(v).value;
  }
  return j;
}

// The same "value" key holds a string or a boolean, so the kind has to be known before it is read.
SettingValue read_setting_value(const Json& j) {
  if (read_variant(field(j, "kind"), "kind", kSettingKinds) == 0) {
    return SettingString{read_string(field(j, "value"), "value")};
  }
  return SettingBool{read_bool(field(j, "value"), "value")};
}

// Has one overload for each alternative of Payload, so a new alternative does not compile until
// its keys are written here. The tags must match kPayloadTypes, by which read_payload picks the
// type again. The object is borrowed and must outlive the visit.
struct PayloadWriter {
  Json& j;
  void operator()(const ProjectPayload& p) const {
    j["type"] = "project";
    j["path"] = p.path;
    j["exists"] = p.exists;
  }
  void operator()(const RulePayload& p) const {
    j["type"] = "rule";
    j["source_path"] = p.source_path;
    j["workspace_root"] = json_or_null(p.workspace_root);
    j["body"] = p.body;
    j["always_apply"] = p.always_apply;
    j["globs"] = p.globs;
  }
  void operator()(const McpServerPayload& p) const {
    j["type"] = "mcp_server";
    j["name"] = p.name;
    j["transport"] = transport_json(p.transport);
    j["env_keys"] = p.env_keys;
  }
  void operator()(const SettingPayload& p) const {
    j["type"] = "setting";
    j["key"] = p.key;
    j["value"] = setting_value_json(p.value);
    j["source_key"] = p.source_key;
  }
  void operator()(const KeybindingPayload& p) const {
    j["type"] = "keybinding";
    j["action"] = p.action;
    j["shortcut"] = p.shortcut;
    j["source_command"] = p.source_command;
  }
};

// The returned reference points into j, so j must outlive its use. Absent and wrongly typed values
// get separate messages.
const Json& object_field(const Json& j, std::string_view name) {
  const Json* v = field(j, name);
  if (!v) throw JsonReadError(fmt::format("missing field `{}`", name));
  if (!v->is_object()) throw JsonReadError(fmt::format("invalid type for `{}`: {}, expected an object", name, v->type_name()));
  return *v;
}

Payload read_payload(const Json& j) {
  // The case numbers are indexes into kPayloadTypes. The default is index 4, "keybinding", since
  // read_variant throws for an unknown tag. Braced initialisers run left to right, so the first
  // faulty key is the one reported.
  switch (read_variant(field(j, "type"), "type", kPayloadTypes)) {
    case 0:
      return ProjectPayload{read_string(field(j, "path"), "path"), read_bool(field(j, "exists"), "exists")};
    case 1:
      return RulePayload{read_string(field(j, "source_path"), "source_path"),
                         read_opt_string(field(j, "workspace_root"), "workspace_root"),
                         read_string(field(j, "body"), "body"), read_bool(field(j, "always_apply"), "always_apply"),
                         read_strings(field(j, "globs"), "globs")};
    case 2:
      return McpServerPayload{read_string(field(j, "name"), "name"), read_transport(object_field(j, "transport")),
                              read_strings(field(j, "env_keys"), "env_keys")};
    case 3:
      return SettingPayload{read_string(field(j, "key"), "key"), read_setting_value(object_field(j, "value")),
                            read_string(field(j, "source_key"), "source_key")};
    default:
      return KeybindingPayload{read_string(field(j, "action"), "action"), read_string(field(j, "shortcut"), "shortcut"),
                               read_string(field(j, "source_command"), "source_command")};
  }
}

// Throws on a fault, so callers need a try block. Both the single reader and the apply arguments
// go through here and so accept the same records.
Candidate read_candidate_fields(const Json& j) {
  Candidate c;
  c.id = read_string(field(j, "id"), "id");
  // The cast stays in range because read_variant returns an index below the table's size, and the
  // table has one entry per enumerator: "claude_code" is index 2, ClaudeCode.
  c.client = static_cast<MigrationClient>(read_variant(field(j, "client"), "client", kClientIds));
  c.kind = static_cast<MigrationItemKind>(read_variant(field(j, "kind"), "kind", kKindIds));
  c.fidelity = static_cast<MigrationFidelity>(read_variant(field(j, "fidelity"), "fidelity", kFidelityIds));
  c.title = read_string(field(j, "title"), "title");
  c.subtitle = read_string(field(j, "subtitle"), "subtitle");
  c.recommended = read_bool(field(j, "recommended"), "recommended");
  c.payload = read_payload(object_field(j, "payload"));
  return c;
}

}  // namespace

// Indexes without a range check, so the value must be one of the declared enumerators.
std::string_view migration_client_id(MigrationClient c) { return kClientIds[static_cast<size_t>(c)]; }

std::string_view migration_client_name(MigrationClient c) {
  static constexpr std::array<std::string_view, 4> kNames = {"Cursor", "VS Code", "Claude Code", "Codex"};
  return kNames[static_cast<size_t>(c)];
}

std::string_view migration_kind_id(MigrationItemKind k) { return kKindIds[static_cast<size_t>(k)]; }
std::string_view migration_fidelity_id(MigrationFidelity f) { return kFidelityIds[static_cast<size_t>(f)]; }

Json candidate_json(const Candidate& c) {
  Json j = Json::object();
  j["id"] = c.id;
  j["client"] = migration_client_id(c.client);
  j["kind"] = migration_kind_id(c.kind);
  j["fidelity"] = migration_fidelity_id(c.fidelity);
  j["title"] = c.title;
  j["subtitle"] = c.subtitle;
  j["recommended"] = c.recommended;
  Json payload = Json::object();
  // The visitor fills this object through its reference, so the visit has to come before the move
  // into the result.
  std::visit(PayloadWriter{payload}, c.payload);
  j["payload"] = std::move(payload);
  return j;
}

Result<Candidate> read_candidate(const Json& j) {
  try {
    return read_candidate_fields(j);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

Result<Candidate> parse_candidate(std::string_view text) {
  auto parsed = parse_json_strict(text);
  if (!parsed) return fail(parsed.error());
  return read_candidate(*parsed);
}

Result<ClientMigrationApplyArgs> read_apply_args(const Json& j) {
  try {
    ClientMigrationApplyArgs out;
    const Json* selected = field(j, "selected");
    if (!selected) throw JsonReadError("missing field `selected`");
    if (!selected->is_array()) {
      throw JsonReadError(fmt::format("invalid type for `selected`: {}, expected a sequence", selected->type_name()));
    }
    // One faulty candidate fails the whole request: the partly filled list is dropped, and nothing
    // has been applied yet.
    for (const auto& item : *selected) out.selected.push_back(read_candidate_fields(item));
    const Json* seen = field(j, "seenIds");
    // An absent or null list stays empty, which apply_client_migration takes as a request to
    // record the selected candidates' ids instead.
    if (seen && !seen->is_null()) out.seenIds = read_string_list_or(seen, "seenIds");
    return out;
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

std::string path_text_file_name(std::string_view text) {
  const std::string n = normalize_path_text(text);
  const size_t slash = n.rfind('/');
  // With a slash as the last character the substring starts at the end and is empty; that is a
  // valid call and does not throw.
  return slash == std::string::npos ? n : n.substr(slash + 1);
}

std::filesystem::path migration_seen_path() { return app_home_dir() / "migration-seen.json"; }

// An empty set also makes the next scan report no previous import, so an unreadable file looks the
// same as a first run.
std::unordered_set<std::string> load_migration_seen_ids() {
  std::unordered_set<std::string> out;
  auto text = read_whole_file(migration_seen_path(), kSettingsFileCap);
  if (!text || !is_valid_utf8(*text)) return out;
  auto parsed = parse_json(*text);
  if (!parsed || !parsed->is_array()) return out;
  for (const auto& item : *parsed) {
    // Drops the ids gathered so far as well: ["a", 3] loads as nothing, not as "a".
    if (!item.is_string()) return {};
    out.insert(item.get<std::string>());
  }
  return out;
}

Status save_migration_seen_ids(const std::unordered_set<std::string>& ids) {
  // The hash set's order is unspecified; sorting makes equal sets produce the same file text.
  std::vector<std::string> sorted(ids.begin(), ids.end());
  std::sort(sorted.begin(), sorted.end());
  const std::filesystem::path path = migration_seen_path();
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return fail(ec.message());
  // The text is built and checked before the file is touched, so a failure here leaves the earlier
  // file as it was. The given ids become the whole content, so a caller adding some must load the
  // old ones first.
  auto text = serialize_store_checked(Json(sorted));
  if (!text) return fail(text.error());
  return locked_atomic_write(path, *text);
}

}  // namespace morvet
