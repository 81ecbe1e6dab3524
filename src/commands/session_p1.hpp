// Command bodies of sessions: create, delete, messages, connect, turns and answers.
#pragma once
#include <string_view>

#include "commands/command.hpp"
#include "core/result.hpp"

namespace morvet {

// Removes the session's record (under the index lock) and, for a single-component id, its folder.
Status delete_session_and_files(std::string_view session_id);

// An attachment given as {"path","name","isDir"?} or as [path, name, isDir?].
struct MessageAttachmentStored;
Result<MessageAttachmentStored> parse_attachment(const Json& value);

void bind_session_commands(CommandBodies& bodies);

}  // namespace morvet
