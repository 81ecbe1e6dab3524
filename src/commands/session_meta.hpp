// Command bodies of a session record's fields and the rewind preview text.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "commands/body.hpp"

namespace morvet {

inline constexpr size_t kRewindPreviewChars = 80;
// The content on one line (white space runs become one space), cut to 80 characters; "…" when empty.
std::string rewind_preview(std::string_view content);

void bind_session_meta_commands(CommandBodies& bodies);

}  // namespace morvet
