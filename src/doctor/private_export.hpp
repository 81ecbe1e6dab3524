// The one private temporary folder of the exports and probes, and the private files written into it.
#pragma once
#include <filesystem>
#include <optional>
#include <string_view>

#include "core/result.hpp"

namespace morvet {

// Writes `contents` to a new private file (0600, created exclusively) named `name` in `folder`; a
// name already taken gets "-1", "-2", ... before its extension rather than reusing another's file.
Result<std::filesystem::path> write_private_export(const std::filesystem::path& folder, std::string_view name,
                                                   std::string_view contents);

// The one private folder of the exports and probes: `<temp>/morvet-gui-smj-probe` (TMPDIR, else /tmp),
// created 0700 or checked to be this user's own folder that nobody else may write.
std::optional<std::filesystem::path> private_export_dir();

// The probe folder, created 0700 or checked to be this user's own folder that nobody else may write.
std::optional<std::filesystem::path> ensure_private_probe_dir(const std::filesystem::path& temp_root);

}  // namespace morvet
