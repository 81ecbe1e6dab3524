// The message journal of a session: rows, the file's form, load, save and the cut at a user turn.
#include "stores/message_journal.hpp"

#include <fmt/format.h>

#include "core/json_strict.hpp"
#include "core/paths.hpp"
#include "core/store.hpp"
#include "core/store_lock.hpp"
#include <list>
#include <mutex>

namespace morvet {

void to_json(Json& j, const MessageAttachmentStored& a) {
  j = Json::object();
  j["path"] = a.path;
  j["name"] = a.name;
  j["isDir"] = a.isDir;
}

void from_json(const Json& j, MessageAttachmentStored& a) {
  a.path = read_string(field(j, "path"), "path");
  a.name = read_string(field(j, "name"), "name");
  a.isDir = read_bool_or(field(j, "isDir"), "isDir", false);
}

void to_json(Json& j, const ChatMessageStored& m) {
  j = Json::object();
  j["id"] = m.id;
  j["role"] = m.role;
  j["content"] = m.content;
  j["thought"] = m.thought ? Json(*m.thought) : Json(nullptr);
  j["createdAt"] = format_rfc3339_utc(m.createdAt);
  j["isError"] = m.isError;
  if (m.attachments) {
    Json arr = Json::array();
    for (const auto& a : *m.attachments) arr.push_back(Json(a));
    j["attachments"] = std::move(arr);
  }
  if (m.marker) j["marker"] = *m.marker;
}

void from_json(const Json& j, ChatMessageStored& m) {
  m.id = read_string(field(j, "id"), "id");
  m.role = read_string(field(j, "role"), "role");
  m.content = read_string(field(j, "content"), "content");
  m.thought = read_opt_string(field(j, "thought"), "thought");
  m.createdAt = read_time(field(j, "createdAt"), "createdAt");
  m.isError = read_bool_or(field(j, "isError"), "isError", false);
  m.attachments.reset();
  if (const Json* a = field(j, "attachments"); a && !a->is_null()) {
    if (!a->is_array()) throw JsonReadError(fmt::format("invalid type for `attachments`: {}, expected a sequence",
                                                        a->type_name()));
    std::vector<MessageAttachmentStored> list;
    for (const auto& item : *a) list.push_back(item.get<MessageAttachmentStored>());
    m.attachments = std::move(list);
  }
  m.marker = read_opt_string(field(j, "marker"), "marker");
}

bool is_valid_session_id(std::string_view id) {
  if (id.empty() || id == "." || id == "..") return false;
  return id.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

Result<fs::path> session_dir(std::string_view session_id) {
  if (!is_valid_session_id(session_id)) return fail(fmt::format("invalid session id: \"{}\"", session_id));
  return app_home_dir() / "sessions" / std::string(session_id);
}

Result<fs::path> messages_path(std::string_view session_id) {
  auto dir = session_dir(session_id);
  if (!dir) return fail(dir.error());
  return *dir / "messages.json";
}

std::vector<ChatMessageStored> load_messages(std::string_view session_id) {
  auto path = messages_path(session_id);
  if (!path) return {};
  return load_store_file<ChatMessageStored>(*path);
}

Result<std::string> serialize_messages(const std::vector<ChatMessageStored>& messages) {
  return serialize_store_checked(records_to_json(messages));
}

Status save_messages(std::string_view session_id, const std::vector<ChatMessageStored>& messages) {
  auto path = messages_path(session_id);
  if (!path) return fail(path.error());
  auto text = serialize_messages(messages);
  if (!text) return fail(text.error());
  return locked_atomic_write(*path, *text);
}

Status update_messages(std::string_view session_id,
                       const std::function<Result<bool>(std::vector<ChatMessageStored>&)>& edit) {
  auto path = messages_path(session_id);
  if (!path) return fail(path.error());
  return update_list_store<ChatMessageStored>(*path, edit);
}

namespace {

// One journal's file text row by row: each row in the pretty form it has inside the file's array.
struct JournalPieces {
  fs::path path;
  FileStamp stamp;
  std::vector<std::string> ids;
  std::vector<std::string> pieces;
};

// The journals written last; each one's memory is about its file's size.
constexpr size_t kKeptJournals = 4;
std::mutex g_journals_mu;
std::list<JournalPieces> g_journals;  // the most recent first

std::optional<JournalPieces> take_kept_journal(const fs::path& path) {
  std::lock_guard<std::mutex> g(g_journals_mu);
  for (auto it = g_journals.begin(); it != g_journals.end(); ++it) {
    if (it->path != path) continue;
    JournalPieces j = std::move(*it);
    g_journals.erase(it);
    return j;
  }
  return std::nullopt;
}

void keep_journal(JournalPieces j) {
  std::lock_guard<std::mutex> g(g_journals_mu);
  std::erase_if(g_journals, [&](const JournalPieces& k) { return k.path == j.path; });
  g_journals.push_front(std::move(j));
  while (g_journals.size() > kKeptJournals) g_journals.pop_back();
}

// A row as it stands inside the file's array: its pretty form indented one level.
Result<std::string> row_piece(const ChatMessageStored& m) {
  std::string text;
  try {
    text = Json(m).dump(2);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  std::string out;
  out.reserve(text.size() + text.size() / 8 + 2);
  out += "  ";
  size_t start = 0;
  for (size_t lf; (lf = text.find('\n', start)) != std::string::npos; start = lf + 1) {
    out.append(text, start, lf + 1 - start);
    out += "  ";
  }
  out.append(text, start);
  return out;
}

// The file text of the pieces: what serialize_messages gives for their rows.
std::string join_pieces(const std::vector<std::string>& pieces) {
  if (pieces.empty()) return "[]";
  size_t n = 4;
  for (const auto& p : pieces) n += p.size() + 2;
  std::string out;
  out.reserve(n);
  out += "[\n";
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (i) out += ",\n";
    out += pieces[i];
  }
  out += "\n]";
  return out;
}

Result<JournalPieces> read_journal_pieces(const fs::path& path) {
  JournalPieces j;
  j.path = path;
  for (const auto& m : records_from_json<ChatMessageStored>(path, load_store_array(path))) {
    auto piece = row_piece(m);
    if (!piece) return fail(piece.error());
    j.ids.push_back(m.id);
    j.pieces.push_back(std::move(*piece));
  }
  return j;
}

}  // namespace

Status upsert_message(std::string_view session_id, const ChatMessageStored& row) {
  auto path = messages_path(session_id);
  if (!path) return fail(path.error());
  auto piece = row_piece(row);
  if (!piece) return fail(piece.error());
  auto lock = StoreLock::acquire(*path);
  if (!lock) return fail(lock.error());
  std::optional<JournalPieces> kept = take_kept_journal(*path);
  if (!kept || kept->stamp != file_stamp(*path) || !kept->stamp.exists) {
    auto read = read_journal_pieces(*path);
    if (!read) return fail(read.error());
    kept = std::move(*read);
  }
  JournalPieces& j = *kept;
  auto at = std::find(j.ids.begin(), j.ids.end(), row.id);
  if (at != j.ids.end()) {
    j.pieces[static_cast<size_t>(at - j.ids.begin())] = std::move(*piece);
  } else {
    j.ids.push_back(row.id);
    j.pieces.push_back(std::move(*piece));
  }
  if (auto st = lock->write(join_pieces(j.pieces)); !st) return st;
  j.stamp = file_stamp(*path);
  keep_journal(std::move(j));
  return {};
}

namespace {

bool is_user_prompt(const ChatMessageStored& m) {
  return m.role == "user" && !(m.marker && *m.marker == "interjection");
}

}  // namespace

Result<std::vector<ChatMessageStored>> messages_before_user_prompt(const std::vector<ChatMessageStored>& messages,
                                                                   uint32_t prompt_index) {
  size_t chosen = messages.size();
  uint32_t seen = 0;
  for (size_t i = 0; i < messages.size(); ++i) {
    if (!is_user_prompt(messages[i])) continue;
    if (seen == prompt_index) {
      chosen = i;
      break;
    }
    ++seen;
  }
  if (chosen == messages.size()) return fail(fmt::format("user prompt index out of range: {}", prompt_index));
  size_t end = messages.size();
  for (size_t i = chosen + 1; i < messages.size(); ++i) {
    if (is_user_prompt(messages[i])) {
      end = i;
      break;
    }
  }
  return std::vector<ChatMessageStored>(messages.begin(), messages.begin() + static_cast<std::ptrdiff_t>(end));
}

}  // namespace morvet
