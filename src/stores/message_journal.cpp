// The message journal of a session: rows, the file's form, load, save and the cut at a user turn.
#include "stores/message_journal.hpp"

#include <fmt/format.h>

#include "core/json_strict.hpp"
#include "core/paths.hpp"
#include "core/store.hpp"
#include "core/store_lock.hpp"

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
