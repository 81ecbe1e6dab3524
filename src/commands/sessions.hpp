// Command bodies of sessions: create, delete, messages, connect, turns and answers.
#pragma once
#include <string_view>

#include "commands/body.hpp"
#include "core/result.hpp"

namespace morvet {

// An attachment given as {"path","name","isDir"?} or as [path, name, isDir?].
struct MessageAttachmentStored;
Result<MessageAttachmentStored> parse_attachment(const Json& value);

void bind_session_commands(CommandBodies& bodies);

}  // namespace morvet
