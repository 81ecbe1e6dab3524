// A project's reviewer instructions in "<project>/.morvet/permissions.json" and the trusted-folder checks.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/file_io.hpp"
#include "core/result.hpp"

namespace morvet {

namespace fs = std::filesystem;

struct AutoRunInstructions {
  std::vector<std::string> allow_instructions;
  std::vector<std::string> block_instructions;
  bool operator==(const AutoRunInstructions&) const = default;
};

// {"allow_instructions":[...],"block_instructions":[...]}
Json auto_run_instructions_json(const AutoRunInstructions& instructions);

inline constexpr size_t kMaxInstructionsPerList = 40;

// "<project>/.morvet/permissions.json"
fs::path project_permissions_path(std::string_view project_path);

// Parses a permissions file's text; an error for anything but an object with well-formed lists.
Result<AutoRunInstructions> parse_permissions_file(std::string_view text);

// The trimmed path when it is an existing folder inside the path scope; else the error text.
Result<std::string> validate_project_dir(std::string_view path);

// Never fails: a missing or malformed file gives two empty lists.
AutoRunInstructions load_auto_run_instructions(const std::optional<std::string>& project_path);

// Trims entries, drops the empty ones and keeps the first 40 of each list.
AutoRunInstructions clean_auto_run_instructions(const AutoRunInstructions& instructions);

// Rewrites the file with the cleaned lists under "autoRun", keeping every other top-level key.
// Answers the path written; the error is the system's text alone.
Result<fs::path> save_auto_run_instructions(const std::string& project_path, const AutoRunInstructions& instructions);

// Whether the canonical form of the path (the path itself when that fails) lies inside the path scope.
bool canonical_path_in_scope(std::string_view path);

}  // namespace morvet
