// The companion desktop app: finding the installed bundle by its identifier, its status record, and the
// open command's actions.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"

namespace morvet {

inline constexpr const char* kCompanionBundleId = "com.yzk.app";

struct CompanionStatus {
  bool installed = false;
  std::optional<std::string> appPath;
};
Json to_json(const CompanionStatus& s);

// Tests point the download host at a local server with this variable ("http://127.0.0.1:<port>").
inline constexpr const char* kCompanionDownloadOriginEnv = "MORVET_COMPANION_DOWNLOAD_ORIGIN";
// "https://<download host>", or the variable's value when it is set and not blank.
std::string companion_download_origin();

// The addresses of the status record: the product's download page, the disk image and the learn page.
std::string companion_download_page();
std::string companion_installer_url();
std::string companion_learn_url();

// The trimmed text of the first <string> after `key_marker` in property-list XML; nothing when absent or
// blank.
std::optional<std::string> plist_string_after(std::string_view text, std::string_view key_marker);
// CFBundleIdentifier of the bundle's Contents/Info.plist (XML form only), trimmed; nothing when absent.
std::optional<std::string> read_bundle_id(const std::filesystem::path& bundle);
// The first of /Applications/tavo.app and $HOME/Applications/tavo.app whose identifier is ours.
CompanionStatus find_companion_app();
// The same with another folder in place of /Applications.
CompanionStatus find_companion_app(const std::filesystem::path& system_applications);

// "learn", "download", "launch", "primary", "launch_folder": the page's address or the bundle's path.
Result<Json> family_companion_open(const std::string& action, const std::optional<std::string>& folder);

}  // namespace morvet
