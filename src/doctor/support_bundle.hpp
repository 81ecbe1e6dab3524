// The application-wide support bundle: doctor report, settings, metadata, an optional stall timeline,
// recent logs and a README in one zip file.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"

namespace morvet {

inline constexpr size_t kStallTimelineMaxBytes = 262144;

// The README stored in every support bundle.
extern const std::string_view kSupportBundleReadme;

// Writes "morvet-gui-support-{stamp}.zip" into the private export folder and answers its path.
Result<std::filesystem::path> assemble_support_bundle(std::string_view doctor_text,
                                                      const std::optional<std::string>& stall_timeline);

namespace platform {
class Shell;
}

// The command: the given doctor report text when not blank (else a fresh report, pretty), the stall
// timeline when not blank; the bundle is then offered in the Save dialog.
Result<Json> export_support_bundle(platform::Shell* shell, const std::optional<std::string>& doctor_json,
                                   const std::optional<std::string>& stall_timeline_json);

}  // namespace morvet
