// One row of a session's message journal: its JSON form, both ways.
#include "stores/message_row.hpp"

#include <utility>

#include <fmt/format.h>

#include "core/json_strict.hpp"
#include "core/time_format.hpp"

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

namespace {

// Both forms of a row's JSON: `M` is the row's type as given, so a row given to keep gives up its texts.
template <class M>
void message_to_json(Json& j, M&& m) {
  j = Json::object();
  // Each forward gives up just the one member it names, so the fields read further down are still
  // intact when the row is given to keep.
  j["id"] = std::forward<M>(m).id;
  j["role"] = std::forward<M>(m).role;
  j["content"] = std::forward<M>(m).content;
  // The key is written even without a thought, as null, while `attachments` and `marker` are left
  // out when unset.
  j["thought"] = m.thought ? Json(*std::forward<M>(m).thought) : Json(nullptr);
  j["createdAt"] = format_rfc3339_utc(m.createdAt);
  j["isError"] = m.isError;
  // A list that is set but empty is written as [] and read back as a set, empty list, so it stays
  // distinct from none.
  if (m.attachments) {
    Json arr = Json::array();
    for (const auto& a : *m.attachments) arr.push_back(Json(a));
    j["attachments"] = std::move(arr);
  }
  if (m.marker) j["marker"] = *std::forward<M>(m).marker;
}

}  // namespace

void to_json(Json& j, const ChatMessageStored& m) { message_to_json(j, m); }
// `m` has a name and so is an lvalue here: without the move the texts would be copied.
void to_json(Json& j, ChatMessageStored&& m) { message_to_json(j, std::move(m)); }

// Fields are assigned one by one, so a throw part way leaves `m` with some new and some old
// values.
void from_json(const Json& j, ChatMessageStored& m) {
  m.id = read_string(field(j, "id"), "id");
  m.role = read_string(field(j, "role"), "role");
  m.content = read_string(field(j, "content"), "content");
  m.thought = read_opt_string(field(j, "thought"), "thought");
  m.createdAt = read_time(field(j, "createdAt"), "createdAt");
  m.isError = read_bool_or(field(j, "isError"), "isError", false);
  // The target may hold an earlier row's list, which a missing or null key would otherwise leave
  // in place.
  m.attachments.reset();
  if (const Json* a = field(j, "attachments"); a && !a->is_null()) {
    if (!a->is_array())
      throw JsonReadError(fmt::format("invalid type for `attachments`: {}, expected a sequence", a->type_name()));
    // Filled aside, so an item that throws leaves the row with no list, not half of one.
    std::vector<MessageAttachmentStored> list;
    for (const auto& item : *a) list.push_back(item.get<MessageAttachmentStored>());
    m.attachments = std::move(list);
  }
  m.marker = read_opt_string(field(j, "marker"), "marker");
}

std::optional<ChatMessageStored> row_of_text(std::string_view text) {
  auto parsed = parse_json_strict(text);
  // Valid JSON that is no object, such as [] or 3, is turned away before any field is read.
  if (!parsed || !parsed->is_object()) return std::nullopt;
  try {
    return parsed->get<ChatMessageStored>();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace morvet
