// Saving content the front-end holds (base64) as a file the user picks in the Save dialog.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace morvet::platform {
class Shell;
}

namespace morvet {

inline constexpr size_t kExportBytesMax = 41943040;

struct ExportBytesRequest {
  std::string bytes_base64;
  std::string default_name;
  std::optional<std::string> dialog_title;
  std::optional<std::string> filter_name;
  std::optional<std::vector<std::string>> extensions;
};

// The suggested file name: trimmed, every "/" and "\" made "_"; "export.bin" when blank.
std::string export_file_name(std::string_view default_name);

// The filter's extensions: trimmed, leading dots removed, empty ones dropped; "bin" when none is left.
std::vector<std::string> export_extensions(const std::optional<std::vector<std::string>>& extensions);

// Decodes and checks the content (1 byte to 40 MiB) before any dialog, then writes it where the user
// chose (parent folders created) and reveals it: {ok, cancelled, path}; a cancel answers ok false.
Result<Json> export_bytes_save(platform::Shell* shell, const ExportBytesRequest& request);

}  // namespace morvet
