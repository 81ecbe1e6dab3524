// Whole-file reads and writes for files that belong to the project, the agent or a tool (no store lock,
// no temporary file), and the system's text for an error number.
#pragma once
#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace morvet {

// The system's description of an errno value.
std::string errno_text(int err);

// The file's bytes; errors are the system's text (a folder fails to read).
Result<std::string> read_whole_file(const std::filesystem::path& path);
// Creates or truncates the file and writes all of `bytes`.
Status write_whole_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace morvet
