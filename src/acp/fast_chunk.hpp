// The streamed-text notification read straight from its line, without building a JSON tree.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "acp/events.hpp"

namespace morvet {

// What one "session/update" line carrying an "agent_message_chunk" yields.
struct FastMessageChunk {
  std::optional<std::string> session_id;
  AcpEvent::MessageChunk chunk;
};

// Reads a notification (no "id") whose method is one of the session-update methods and whose params
// hold an "update" object of kind "agent_message_chunk" and no "_meta". Every other line, and any line
// this reader is not sure about (invalid JSON, duplicate keys it reads, unusual escapes or numbers, deep
// nesting), gives nothing, and the caller takes the full parse, which then decides alone.
// The text must already be valid UTF-8 and trimmed.
std::optional<FastMessageChunk> read_fast_message_chunk(std::string_view line);

}  // namespace morvet
