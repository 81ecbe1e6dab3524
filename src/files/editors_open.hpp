// Opening a file or folder in a chosen editor (at a line where it can), terminal, git client or the
// system opener.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace morvet {

// The tool's id comes from `editor`, else from the setting defaultOpenTarget. Only catalogue ids, the
// system ids, "editor" and the program that defaultOpenTarget names are started; the path must exist
// and lie in the path scope. Starts the child and does not wait for it.
Status open_in_editor(const std::string& path, std::optional<uint32_t> line, const std::optional<std::string>& editor);

// The launch command for an id: nothing for the system opener; "editor not allowed: {}" for a program
// that is neither a catalogue id nor `settings_program`.
Result<std::optional<std::string>> resolve_editor_command(std::string_view id, std::string_view settings_program);

// The path itself when it is an existing folder, else its parent ("." for a root).
std::filesystem::path containing_dir(std::string_view path);

// The application's name for `open -a` of a terminal id.
std::string terminal_app_name(std::string_view lower_id);

}  // namespace morvet
