// The class of a voice failure text ("cli_missing", "timeout", ...), sent beside the message.
#pragma once
#include <string>
#include <string_view>

namespace morvet {

std::string classify_voice_error(std::string_view message);

// The classes that make a tool failure a soft failure: "cancelled", "permission_denied", "cli_missing".
bool is_soft_voice_error_class(std::string_view error_class);

}  // namespace morvet
