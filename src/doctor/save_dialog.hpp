// Placing a prepared export file where the user chooses with the Save dialog.
#pragma once
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace morvet::platform {
class Shell;
}

namespace morvet {

// Offers `prepared` in the Save dialog, proposing its own name (else `proposed_name`). A chosen place
// receives a copy and the prepared file is removed; "copy archive: {}" when the copy fails or the place
// is the prepared file itself, which is then left as it was. A cancelled dialog (or no shell) keeps the
// prepared file. Answers {"ok": true, "path": the kept file, "sizeBytes": its size or null} and reveals
// the kept file. The Save step of every export: commands already run on a worker that may wait for the
// dialog.
Result<Json> pick_save_path(platform::Shell* shell, const std::filesystem::path& prepared, std::string_view title,
                            std::string_view proposed_name, std::string_view filter_name,
                            const std::vector<std::string>& extensions);

}  // namespace morvet
