// What the side browser's downloads share: the download event, the in-flight set, file-name cleaning,
// the save dialog, writing and moving files into place, the outcome reports, and the staging of the
// downloads that the webview performs itself.
#pragma once
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"
#include "platform/shell.hpp"

namespace morvet {

inline constexpr const char* kSideBrowserDownloadEvent = "side-browser://download";
inline constexpr const char* kSaveDialogTitle = "Save file / 保存文件";
inline constexpr const char* kDefaultDownloadName = "download.bin";
// Largest file a page can hand over, by any road (1500 MiB).
inline constexpr uint64_t kMaxDownloadBytes = 1572864000;
// Transfers (URL downloads, blob pulls, direct uploads) running at once; a page cannot start more.
inline constexpr size_t kMaxDownloadsInFlight = 16;
inline constexpr const char* kDownloadsLogTarget = "morvet_gui_lib::side_browser_blob";

// The partner video service whose pages hand over downloads with cookies of several of its origins.
inline constexpr std::string_view kPartnerDomain = "vidrel.com";
inline constexpr std::string_view kPartnerOrigins[] = {"https://api.vidrel.com", "https://app.vidrel.com",
                                                       "https://www.vidrel.com"};
// The host (any case) is the partner's domain or one of its subdomains.
bool is_partner_host(std::string_view host);

struct SideBrowserDownloadEvent {
  std::string phase;  // "requested", "finished", "cancelled"
  std::string label;
  std::string url;
  std::optional<std::string> path;
  std::optional<bool> success;
  std::optional<std::string> file_name;
};

// The payload: all six keys, nulls included.
Json download_event_json(const SideBrowserDownloadEvent& event);
void emit_side_browser_download(platform::Shell& shell, const SideBrowserDownloadEvent& event);

enum class InFlightMark { Added, Present, Full };
// Test-and-insert under one lock; Full when kMaxDownloadsInFlight transfers already run.
InFlightMark mark_download_in_flight(const std::string& key);
void release_download_in_flight(const std::string& key);
// A fresh key for a transfer that has no natural one (a direct upload).
std::string unique_in_flight_key(std::string_view prefix);

// The name cleaned for a file system: last path part, unsafe characters as "_", no dots or blanks at the
// ends, at most 200 characters, "download.bin" when nothing is left.
std::string sanitize_download_name(std::string_view name);
// A URL fit for a log line: without its query and fragment, at most `max_chars` characters.
std::string loggable_url(std::string_view url, size_t max_chars = 160);

// The native save dialog over the window that holds the webview (else "main"), starting in ~/Downloads.
std::optional<std::filesystem::path> choose_download_path(platform::Shell& shell, const std::string& label,
                                                          std::string_view name);
// "create: ..." or "write: ..."; a partly written file stays.
Status write_download_file(const std::filesystem::path& path, std::string_view bytes);
// Renames, or copies and deletes the source when the rename fails; the copy's error text otherwise.
Status move_download_into_place(const std::filesystem::path& from, const std::filesystem::path& to);
void create_parent_folders(const std::filesystem::path& path);

// Only the saved file joins the path scope, and it is revealed; then "finished" with success true.
void finish_side_browser_download(platform::Shell& shell, const std::string& label, const std::string& name,
                                  const std::filesystem::path& path);
// Logs, drops the page's copy of a payload when there is one, and emits "finished" with success false.
void fail_side_browser_download(platform::Shell& shell, const std::string& label, const std::string& name,
                                const std::string& error, const std::optional<std::string>& payload_id = std::nullopt);

// The staging folder under the application home, and a fresh "{millis}-{counter}-{name}" path in it.
std::filesystem::path side_browser_staging_dir();
std::filesystem::path staging_file_path(std::string_view name);

// The handler of the webview's own downloads: stages them, then asks where to save. Always true.
bool save_side_browser_download(platform::Shell& shell, const std::string& label, platform::NativeDownload& download);

}  // namespace morvet
