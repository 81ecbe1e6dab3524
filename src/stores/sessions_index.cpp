// The sessions index: the record's file form, loading in list order, the kept copy with each record's texts, and
// the create, upsert and fork operations.
#include "stores/sessions_index.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <numeric>
#include <string_view>
#include <unordered_map>

#include "core/ids.hpp"
#include "core/json_strict.hpp"
#include "core/json_write.hpp"
#include "core/paths.hpp"
#include "core/store.hpp"
#include "core/store_lock.hpp"
#include "core/text_util.hpp"
#include "stores/message_journal.hpp"
#include "stores/session_writes.hpp"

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

namespace {

bool listed_before(const SessionMeta& a, const SessionMeta& b) {
  if (a.pinned != b.pinned) return a.pinned;
  return a.updatedAt > b.updatedAt;
}

// A record's two text forms, made together once per version of the record and shared by every kept
// version of the index that holds it.
struct RecordTexts {
  std::string file;     // its element of the file's pretty array, indentation included
  std::string listing;  // its compact form, an element of the listing's text
};
using RecordTextsPtr = std::shared_ptr<const RecordTexts>;

// Sorts `records` as the list shows them and `texts` (empty, or one per record) along with them.
void sort_records_and_texts(std::vector<SessionMeta>& records, std::vector<RecordTextsPtr>& texts) {
  // The kept records come sorted to every update: a sort would still move every record.
  if (std::is_sorted(records.begin(), records.end(), listed_before)) return;
  std::vector<size_t> order(records.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return listed_before(records[a], records[b]); });
  std::vector<SessionMeta> sorted_records;
  sorted_records.reserve(records.size());
  for (size_t i : order) sorted_records.push_back(std::move(records[i]));
  records = std::move(sorted_records);
  if (texts.empty()) return;
  std::vector<RecordTextsPtr> sorted_texts;
  sorted_texts.reserve(texts.size());
  for (size_t i : order) sorted_texts.push_back(std::move(texts[i]));
  texts = std::move(sorted_texts);
}

}  // namespace

void sort_sessions_index(std::vector<SessionMeta>& records) {
  std::vector<RecordTextsPtr> no_texts;
  sort_records_and_texts(records, no_texts);
}

namespace {

// One version of the records with their texts. Immutable once kept: readers and writers copy from it
// outside the lock, and a writer that fails leaves it as the file still is.
struct IndexVersion {
  std::vector<SessionMeta> records;
  std::vector<RecordTextsPtr> texts;  // one per record; none when the records were read from the file
};

// The index as last loaded, with the stamp its file had just before it was read: while the file keeps that
// stamp, the records are handed out again without reading and parsing the file.
struct LoadedIndex {
  fs::path path;
  FileStamp stamp;
  std::shared_ptr<const IndexVersion> version;
  std::optional<Json> listing;              // the records' reply form, made on first use
  std::optional<std::string> listing_text;  // that form's compact text, made on first use
};
std::mutex g_loaded_index_mu;
std::optional<LoadedIndex> g_loaded_index;

// The kept version while the file still has `stamp` (the caller holds the store lock), else null.
std::shared_ptr<const IndexVersion> kept_index_version(const fs::path& path, const FileStamp& stamp) {
  if (!stamp.exists) return nullptr;
  std::lock_guard<std::mutex> g(g_loaded_index_mu);
  if (!g_loaded_index || g_loaded_index->path != path || g_loaded_index->stamp != stamp) return nullptr;
  return g_loaded_index->version;
}

// Throws as dump() does for a text that is not UTF-8.
RecordTextsPtr make_record_texts(const SessionMeta& m) {
  Json one = Json::array();
  one.push_back(Json(m));
  auto texts = std::make_shared<RecordTexts>();
  // The element's indentation depends only on its depth: its text within a one-element array is its text
  // within the whole index.
  texts->file = serialize_store(one);
  texts->file.erase(texts->file.size() - 2);  // "\n]"
  texts->file.erase(0, 2);                    // "[\n"
  append_json(texts->listing, one.front());
  return texts;
}

// The texts of `records`: a record that equals the record of its id in `base` shares that one's texts;
// only the others are serialised. Throws as dump() does.
std::vector<RecordTextsPtr> texts_of(const std::vector<SessionMeta>& records, const IndexVersion* base) {
  std::vector<RecordTextsPtr> out;
  out.reserve(records.size());
  const bool has_base = base && !base->texts.empty();
  // Most edits leave the records in the kept order, so the next kept record is tried first; the ids are
  // looked up only after an insertion, a removal or a move.
  std::unordered_map<std::string_view, size_t> by_id;
  bool by_id_made = false;
  size_t next = 0;
  for (const SessionMeta& r : records) {
    std::optional<size_t> at;
    if (has_base && next < base->records.size() && base->records[next].id == r.id) {
      at = next;
    } else if (has_base) {
      if (!by_id_made) {
        for (size_t i = 0; i < base->records.size(); ++i) by_id.emplace(base->records[i].id, i);
        by_id_made = true;
      }
      if (auto it = by_id.find(r.id); it != by_id.end()) at = it->second;
    }
    if (at) next = *at + 1;
    if (at && base->records[*at] == r) out.push_back(base->texts[*at]);
    else out.push_back(make_record_texts(r));
  }
  return out;
}

Result<std::vector<RecordTextsPtr>> texts_of_checked(const std::vector<SessionMeta>& records,
                                                     const IndexVersion* base) {
  try {
    return texts_of(records, base);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

// What serialize_store(records_to_json(records)) gives, written from the records' texts.
Status write_index_texts(const StoreLock& lock, const std::vector<RecordTextsPtr>& texts) {
  if (texts.empty()) return lock.write(std::string_view("[]"));
  std::vector<std::string_view> parts;
  parts.reserve(2 * texts.size() + 1);
  parts.emplace_back("[\n");
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) parts.emplace_back(",\n");
    parts.emplace_back(texts[i]->file);
  }
  parts.emplace_back("\n]");
  return lock.write(parts);
}

// What the dump() of the records' listing gives, joined from their texts.
std::string listing_text_of(const std::vector<RecordTextsPtr>& texts) {
  size_t size = 2 + texts.size();
  for (const auto& t : texts) size += t->listing.size();
  std::string text;
  text.reserve(size);
  text += '[';
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) text += ',';
    text += texts[i]->listing;
  }
  text += ']';
  return text;
}

// After this process wrote `records` from `texts` (the store lock still held): they are what a load would
// read back, so the next list or update does not read and parse the file again.
void keep_written_index(const fs::path& path, std::vector<SessionMeta> records, std::vector<RecordTextsPtr> texts) {
  sort_records_and_texts(records, texts);
  auto version = std::make_shared<const IndexVersion>(IndexVersion{std::move(records), std::move(texts)});
  const FileStamp stamp = file_stamp(path);
  std::shared_ptr<const IndexVersion> replaced;  // freed after the lock is let go
  std::lock_guard<std::mutex> g(g_loaded_index_mu);
  if (g_loaded_index) replaced = std::move(g_loaded_index->version);
  if (stamp.exists) g_loaded_index = LoadedIndex{path, stamp, std::move(version), std::nullopt, std::nullopt};
  else g_loaded_index.reset();
}

}  // namespace

std::vector<SessionMeta> load_sessions_index() {
  (void)ensure_app_home();
  const fs::path path = sessions_index_path();
  // Stamped before the read: a change made while reading gives another stamp and so a fresh read next time.
  const FileStamp stamp = file_stamp(path);
  if (auto kept = kept_index_version(path, stamp)) return kept->records;
  auto records = load_store_file<SessionMeta>(path);
  sort_sessions_index(records);
  auto version = std::make_shared<const IndexVersion>(IndexVersion{records, {}});
  std::shared_ptr<const IndexVersion> replaced;  // freed after the lock is let go
  std::lock_guard<std::mutex> g(g_loaded_index_mu);
  // A slow read may finish after a newer version was kept (this process wrote it meanwhile): the
  // newer one stays.
  const bool newer_kept = g_loaded_index && g_loaded_index->path == path && g_loaded_index->stamp.writes > stamp.writes;
  if (!newer_kept && g_loaded_index) replaced = std::move(g_loaded_index->version);
  if (!stamp.exists) g_loaded_index.reset();
  else if (!newer_kept) g_loaded_index = LoadedIndex{path, stamp, std::move(version), std::nullopt, std::nullopt};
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
      if (!kept) kept = make(*g_loaded_index->version);
      return *kept;
    }
  }
  return make(IndexVersion{load_sessions_index(), {}});
}

}  // namespace

Json load_sessions_listing() {
  return listing_form(&LoadedIndex::listing, [](const IndexVersion& v) { return records_to_json(v.records); });
}

std::string load_sessions_listing_text() {
  return listing_form(&LoadedIndex::listing_text, [](const IndexVersion& v) {
    if (!v.texts.empty()) return listing_text_of(v.texts);
    // One record's value at a time: the listing's text, never all the records as values beside it.
    std::string text = "[";
    for (size_t i = 0; i < v.records.size(); ++i) {
      if (i > 0) text += ',';
      append_json(text, Json(v.records[i]));
    }
    text += ']';
    return text;
  });
}

Status save_sessions_index(const std::vector<SessionMeta>& records) {
  const fs::path path = sessions_index_path();
  auto lock = StoreLock::acquire(path);
  if (!lock) return fail(lock.error());
  auto texts = texts_of_checked(records, kept_index_version(path, file_stamp(path)).get());
  if (!texts) return fail(texts.error());
  if (auto st = write_index_texts(*lock, *texts); !st) return st;
  keep_written_index(path, records, std::move(*texts));
  return {};
}

Status update_sessions_index(const std::function<Result<bool>(std::vector<SessionMeta>&)>& edit,
                             const StoreWriteOptions& options) {
  (void)ensure_app_home();
  const fs::path path = sessions_index_path();
  try {
    auto lock = StoreLock::acquire(path, options);
    if (!lock) return fail(lock.error());
    // A running turn touches its record every save: while the file is the version this process last read
    // or wrote, the kept records stand in for reading and parsing it, and their texts for serialising the
    // records the edit leaves as they were.
    const auto kept = kept_index_version(path, file_stamp(path));
    std::vector<SessionMeta> records;
    if (kept) {
      records = kept->records;
    } else {
      auto current = read_store_text(path);
      if (!current) return fail(current.error());
      if (*current) records = records_from_store_text<SessionMeta>(path, **current);
    }
    sort_sessions_index(records);
    auto changed = edit(records);
    if (!changed) return fail(changed.error());
    if (!*changed) return {};
    auto texts = texts_of_checked(records, kept.get());
    if (!texts) return fail(texts.error());
    if (auto st = write_index_texts(*lock, *texts); !st) return st;
    keep_written_index(path, std::move(records), std::move(*texts));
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
  auto admitted = SessionWrite::admit(meta.id);
  if (!admitted) return fail(admitted.error());
  // The chat's folder made, and its empty journal written, through the chat's folder door.
  if (auto st = save_messages(meta.id, {}); !st) return fail(st.error());
  return meta;
}

Status upsert_session_meta(const SessionMeta& meta) {
  // A record put back would bring a deleted chat back into the list.
  auto admitted = SessionWrite::admit(meta.id);
  if (!admitted) return fail(admitted.error());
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
