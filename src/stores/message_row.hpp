// One row of a session's message journal as stored (with its attachments) and its JSON form.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/time_format.hpp"

namespace morvet {

struct MessageAttachmentStored {
  std::string path;
  std::string name;
  bool isDir = false;
  bool operator==(const MessageAttachmentStored&) const = default;
};
void to_json(Json& j, const MessageAttachmentStored& a);
void from_json(const Json& j, MessageAttachmentStored& a);

struct ChatMessageStored {
  std::string id;
  std::string role;
  std::string content;
  std::optional<std::string> thought;
  UtcTime createdAt{};
  bool isError = false;
  std::optional<std::vector<MessageAttachmentStored>> attachments;
  std::optional<std::string> marker;
  bool operator==(const ChatMessageStored&) const = default;
};
void to_json(Json& j, const ChatMessageStored& m);
// The same, taking the texts over (a streamed answer can be tens of megabytes).
void to_json(Json& j, ChatMessageStored&& m);
void from_json(const Json& j, ChatMessageStored& m);

// One row's text (a piece of a journal's array) as the strict reader takes a row; none for one it refuses.
std::optional<ChatMessageStored> row_of_text(std::string_view text);

}  // namespace morvet
