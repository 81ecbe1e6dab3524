// The diagnostic bundle of one chat session: its records, transcript, settings, runtime, project, the
// CLI probe, recent logs and the agent CLI's own files, in one zip file.
#pragma once
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "stores/message_journal.hpp"

namespace morvet {

inline constexpr std::chrono::seconds kExportCliProbeWait{2};
inline constexpr std::chrono::seconds kSessionBundlePackLimit{90};

// The Markdown transcript: title, project, session and export time, then each message with its
// thought, error and marker; never more than one empty line between blocks.
std::string build_transcript_markdown(std::string_view title, const std::optional<std::string>& project_name,
                                      const std::optional<std::string>& project_path, std::string_view session_id,
                                      const std::vector<ChatMessageStored>& messages);

// {found, path, version, source} of the CLI lookup with the manual path, or, when it has not answered
// within `wait`, {found: null, skipped: true, reason: "cli_probe_timeout", timeoutSecs: 2}. The lookup
// runs on a detached thread whose late answer is dropped.
Json probe_cli_for_export(const std::optional<std::string>& manual_path,
                          std::chrono::milliseconds wait = kExportCliProbeWait);

// Writes "morvet-gui-session-{first 8 characters}-{stamp}.zip" into the private export folder and
// answers its path. `runtime` is the session's process description taken by the caller.
Result<std::filesystem::path> write_support_bundle(std::string_view session_id, const std::optional<Json>& runtime,
                                                   std::chrono::milliseconds cli_probe_wait = kExportCliProbeWait);

namespace platform {
class Shell;
}

// The command: builds the bundle on a worker within `pack_limit` ("diagnostic export timed out while
// packing files (90s). Try again or free disk." past it; the late file is never offered), then offers
// it in the Save dialog.
Result<Json> export_session_bundle(platform::Shell* shell, std::string_view session_id,
                                   const std::optional<Json>& runtime,
                                   std::chrono::milliseconds pack_limit = kSessionBundlePackLimit,
                                   std::chrono::milliseconds cli_probe_wait = kExportCliProbeWait);

}  // namespace morvet
