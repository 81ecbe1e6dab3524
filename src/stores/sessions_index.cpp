// The sessions index: the record's file form, loading in list order, and the create, upsert and fork operations.
#include "stores/sessions_index.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>

#include "core/ids.hpp"
#include "core/json_strict.hpp"
#include "core/json_write.hpp"
#include "core/paths.hpp"
#include "core/store.hpp"
#include "core/store_lock.hpp"
#include "core/text_util.hpp"
#include "stores/message_journal.hpp"

namespace morvet {

void to_json(Json& j, const SessionMeta& m) {
  j = Json::object();
  j["id"] = m.id;
  j["projectId"] = json_or_null(m.projectId);
  j["title"] = m.title;
  j["agentSessionId"] = json_or_null(m.agentSessionId);
  j["createdAt"] = format_rfc3339_utc(m.createdAt);
  j["updatedAt"] = format_rfc3339_utc(m.updatedAt);
  j["modelId"] = json_or_null(m.modelId);
  j["archived"] = m.archived;
  j["pinned"] = m.pinned;
  if (m.effort) j["effort"] = *m.effort;
  if (m.mode) j["mode"] = *m.mode;
  if (m.permissionPolicy) j["permissionPolicy"] = *m.permissionPolicy;
  if (m.jsonSchema) j["jsonSchema"] = *m.jsonSchema;
  j["scheduled"] = m.scheduled;
  if (m.worktreePath) j["worktreePath"] = *m.worktreePath;
  j["worktreeBranch"] = json_or_null(m.worktreeBranch);
  if (m.isWorktreeSession) j["isWorktreeSession"] = true;
  if (!m.pluginDirs.empty()) j["pluginDirs"] = m.pluginDirs;
  if (m.extraRules) j["extraRules"] = *m.extraRules;
  if (m.maxAgentTurns) j["maxAgentTurns"] = *m.maxAgentTurns;
  if (m.systemPromptOverride) j["systemPromptOverride"] = *m.systemPromptOverride;
  if (m.forkAgentSession) j["forkAgentSession"] = true;
  if (m.noAskUser) j["noAskUser"] = *m.noAskUser;
}

void from_json(const Json& j, SessionMeta& m) {
  m.id = read_string(field(j, "id"), "id");
  m.projectId = read_opt_string(field(j, "projectId"), "projectId");
  m.title = read_string(field(j, "title"), "title");
  m.agentSessionId = read_opt_string(field(j, "agentSessionId"), "agentSessionId");
  m.createdAt = read_time(field(j, "createdAt"), "createdAt");
  m.updatedAt = read_time(field(j, "updatedAt"), "updatedAt");
  m.modelId = read_opt_string(field(j, "modelId"), "modelId");
  m.archived = read_bool_or(field(j, "archived"), "archived", false);
  m.pinned = read_bool_or(field(j, "pinned"), "pinned", false);
  m.effort = read_opt_string(field(j, "effort"), "effort");
  m.mode = read_opt_string(field(j, "mode"), "mode");
  m.permissionPolicy = read_opt_string(field(j, "permissionPolicy"), "permissionPolicy");
  m.jsonSchema = read_opt_string(field(j, "jsonSchema"), "jsonSchema");
  m.scheduled = read_bool_or(field(j, "scheduled"), "scheduled", false);
  m.worktreePath = read_opt_string(field(j, "worktreePath"), "worktreePath");
  m.worktreeBranch = read_opt_string(field(j, "worktreeBranch"), "worktreeBranch");
  m.isWorktreeSession = read_bool_or(field(j, "isWorktreeSession"), "isWorktreeSession", false);
  m.pluginDirs = read_string_list_or(field(j, "pluginDirs"), "pluginDirs");
  m.extraRules = read_opt_string(field(j, "extraRules"), "extraRules");
  m.maxAgentTurns = read_opt_u32(field(j, "maxAgentTurns"), "maxAgentTurns");
  m.systemPromptOverride = read_opt_string(field(j, "systemPromptOverride"), "systemPromptOverride");
  m.forkAgentSession = read_bool_or(field(j, "forkAgentSession"), "forkAgentSession", false);
  m.noAskUser = read_opt_bool(field(j, "noAskUser"), "noAskUser");
}

fs::path sessions_index_path() { return app_home_dir() / "sessions_index.json"; }

void sort_sessions_index(std::vector<SessionMeta>& records) {
  const auto before = [](const SessionMeta& a, const SessionMeta& b) {
    if (a.pinned != b.pinned) return a.pinned;
    return a.updatedAt > b.updatedAt;
  };
  // The kept records come sorted to every update: the merge sort would still move each record
  // log n times.
  if (std::is_sorted(records.begin(), records.end(), before)) return;
  std::stable_sort(records.begin(), records.end(), before);
}

namespace {

// The index as last loaded, with the stamp its file had just before it was read: while the file keeps that
// stamp, the records are handed out again without reading and parsing the file.
struct LoadedIndex {
  fs::path path;
  FileStamp stamp;
  std::vector<SessionMeta> records;
  std::optional<Json> listing;              // the records' reply form, made on first use
  std::optional<std::string> listing_text;  // that form's compact text, made on first use
};
std::mutex g_loaded_index_mu;
std::optional<LoadedIndex> g_loaded_index;

// The kept records while the file still has `stamp` (the caller holds the store lock).
std::optional<std::vector<SessionMeta>> kept_index_records(const fs::path& path, const FileStamp& stamp) {
  if (!stamp.exists) return std::nullopt;
  std::lock_guard<std::mutex> g(g_loaded_index_mu);
  if (!g_loaded_index || g_loaded_index->path != path || g_loaded_index->stamp != stamp) return std::nullopt;
  return g_loaded_index->records;
}

// After this process wrote `records` (the store lock still held): they are what a load would read back,
// so the next list or update does not read and parse the file again.
void keep_written_index(const fs::path& path, std::vector<SessionMeta> records) {
  sort_sessions_index(records);
  const FileStamp stamp = file_stamp(path);
  std::lock_guard<std::mutex> g(g_loaded_index_mu);
  if (stamp.exists) g_loaded_index = LoadedIndex{path, stamp, std::move(records), std::nullopt, std::nullopt};
  else g_loaded_index.reset();
}

}  // namespace

std::vector<SessionMeta> load_sessions_index() {
  (void)ensure_app_home();
  const fs::path path = sessions_index_path();
  // Stamped before the read: a change made while reading gives another stamp and so a fresh read next time.
  const FileStamp stamp = file_stamp(path);
  if (stamp.exists) {
    std::lock_guard<std::mutex> g(g_loaded_index_mu);
    if (g_loaded_index && g_loaded_index->path == path && g_loaded_index->stamp == stamp) return g_loaded_index->records;
  }
  auto records = load_store_file<SessionMeta>(path);
  sort_sessions_index(records);
  std::lock_guard<std::mutex> g(g_loaded_index_mu);
  // A slow read may finish after a newer version was kept (this process wrote it meanwhile): the
  // newer one stays.
  const bool newer_kept = g_loaded_index && g_loaded_index->path == path && g_loaded_index->stamp.writes > stamp.writes;
  if (!stamp.exists) g_loaded_index.reset();
  else if (!newer_kept) g_loaded_index = LoadedIndex{path, stamp, records, std::nullopt, std::nullopt};
  return records;
}

namespace {

// One of the records' reply forms (`slot` of the kept index), made by `make` on first use and kept
// with the records while the file keeps their stamp; otherwise the load gives a version at least as new as
// the stamp taken here, and its form is made afresh.
template <class Form, class Make>
Form listing_form(std::optional<Form> LoadedIndex::*slot, Make make) {
  (void)ensure_app_home();
  const fs::path path = sessions_index_path();
  const FileStamp stamp = file_stamp(path);
  if (stamp.exists) {
    std::lock_guard<std::mutex> g(g_loaded_index_mu);
    if (g_loaded_index && g_loaded_index->path == path && g_loaded_index->stamp == stamp) {
      std::optional<Form>& kept = (*g_loaded_index).*slot;
      if (!kept) kept = make(g_loaded_index->records);
      return *kept;
    }
  }
  return make(load_sessions_index());
}

}  // namespace

Json load_sessions_listing() {
  return listing_form(&LoadedIndex::listing, [](const std::vector<SessionMeta>& r) { return records_to_json(r); });
}

std::string load_sessions_listing_text() {
  return listing_form(&LoadedIndex::listing_text, [](const std::vector<SessionMeta>& r) {
    std::string text;
    append_json(text, records_to_json(r));
    return text;
  });
}

Status save_sessions_index(const std::vector<SessionMeta>& records) {
  auto text = serialize_store_checked(records_to_json(records));
  if (!text) return fail(text.error());
  const fs::path path = sessions_index_path();
  auto lock = StoreLock::acquire(path);
  if (!lock) return fail(lock.error());
  if (auto st = lock->write(*text); !st) return st;
  keep_written_index(path, records);
  return {};
}

Status update_sessions_index(const std::function<Result<bool>(std::vector<SessionMeta>&)>& edit) {
  (void)ensure_app_home();
  const fs::path path = sessions_index_path();
  try {
    auto lock = StoreLock::acquire(path);
    if (!lock) return fail(lock.error());
    // A running turn touches its record every save: while the file is the version this process last read
    // or wrote, the kept records stand in for reading and parsing it.
    std::vector<SessionMeta> records;
    if (auto kept = kept_index_records(path, file_stamp(path))) {
      records = std::move(*kept);
    } else {
      auto current = read_store_text(path);
      if (!current) return fail(current.error());
      if (*current) records = records_from_json<SessionMeta>(path, store_array_from_text(path, **current));
    }
    sort_sessions_index(records);
    auto changed = edit(records);
    if (!changed) return fail(changed.error());
    if (!*changed) return {};
    auto text = serialize_store_checked(records_to_json(records));
    if (!text) return fail(text.error());
    if (auto st = lock->write(*text); !st) return st;
    keep_written_index(path, std::move(records));
    return {};
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

Result<SessionMeta> create_session_record(const std::optional<std::string>& project_id,
                                          const std::optional<std::string>& title, bool scheduled) {
  (void)ensure_general_workspace();
  SessionMeta meta;
  if (project_id) {
    const std::string_view trimmed = trim_unicode(*project_id);
    if (!trimmed.empty() && trimmed != kGeneralProjectId) meta.projectId = std::string(trimmed);
  }
  meta.id = make_uuid_v4();
  meta.createdAt = utc_now();
  meta.updatedAt = meta.createdAt;
  meta.title = title ? *title : "New chat";
  meta.scheduled = scheduled;

  auto saved = update_sessions_index([&](std::vector<SessionMeta>& records) -> Result<bool> {
    records.insert(records.begin(), meta);
    return true;
  });
  if (!saved) return fail(saved.error());

  auto dir = session_dir(meta.id);
  if (!dir) return fail(dir.error());
  std::error_code ec;
  fs::create_directories(*dir, ec);
  if (ec) return fail(ec.message());
  if (auto st = locked_atomic_write(*dir / "messages.json", "[]"); !st) return fail(st.error());
  return meta;
}

Status upsert_session_meta(const SessionMeta& meta) {
  return update_sessions_index([&](std::vector<SessionMeta>& records) -> Result<bool> {
    auto it = std::find_if(records.begin(), records.end(), [&](const SessionMeta& r) { return r.id == meta.id; });
    if (it != records.end()) *it = meta;
    else records.insert(records.begin(), meta);
    return true;
  });
}

Result<SessionMeta> fork_session_record(std::string_view source_id, std::optional<uint32_t> through_user_prompt_index,
                                        const std::optional<std::string>& title, bool fork_agent_session) {
  const auto index = load_sessions_index();
  auto src_it = std::find_if(index.begin(), index.end(), [&](const SessionMeta& r) { return r.id == source_id; });
  if (src_it == index.end()) return fail(fmt::format("session not found: {}", source_id));
  const SessionMeta source = *src_it;

  auto messages = load_messages(source.id);
  if (through_user_prompt_index) {
    auto cut = messages_before_user_prompt(messages, *through_user_prompt_index);
    if (!cut) return fail(cut.error());
    messages = std::move(*cut);
  }

  std::string new_title;
  if (title && !trim_unicode(*title).empty()) {
    new_title = std::string(trim_unicode(*title));
  } else {
    std::string base(trim_unicode(source.title));
    if (base.empty()) base = "chat";
    new_title = starts_with(ascii_lower(base), "fork of ") ? base : fmt::format("Fork of {}", base);
  }

  auto created = create_session_record(source.projectId, new_title, false);
  if (!created) return fail(created.error());
  SessionMeta meta = *created;
  meta.modelId = source.modelId;
  meta.effort = source.effort;
  meta.mode = source.mode;
  meta.permissionPolicy = source.permissionPolicy;
  meta.worktreePath = source.worktreePath;
  meta.worktreeBranch = source.worktreeBranch;
  meta.isWorktreeSession = source.isWorktreeSession;
  meta.pluginDirs = source.pluginDirs;
  meta.extraRules = source.extraRules;
  meta.maxAgentTurns = source.maxAgentTurns;
  meta.systemPromptOverride = source.systemPromptOverride;
  meta.noAskUser = source.noAskUser;
  meta.agentSessionId.reset();
  meta.forkAgentSession = false;
  if (fork_agent_session && source.agentSessionId) {
    const std::string_view agent_id = trim_unicode(*source.agentSessionId);
    if (!agent_id.empty()) {
      meta.agentSessionId = std::string(agent_id);
      meta.forkAgentSession = true;
    }
  }
  meta.updatedAt = utc_now();
  if (auto st = upsert_session_meta(meta); !st) return fail(st.error());

  const std::string prefix = "fork-" + meta.id.substr(0, 8);
  for (size_t i = 0; i < messages.size(); ++i) messages[i].id = fmt::format("{}-{}", prefix, i);
  if (auto st = save_messages(meta.id, messages); !st) return fail(st.error());
  return meta;
}

}  // namespace morvet
