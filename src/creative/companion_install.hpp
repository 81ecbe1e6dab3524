// Installing the companion desktop app: the release description, the official download hosts, the
// checked disk image and the bundle copied into an Applications folder.
#pragma once
#include <filesystem>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"
#include "net/http_fetcher.hpp"

namespace morvet {

// An https address on the maker's download host or the product's web host (exactly, no port or user
// part, no ".."), or under the download origin a test set.
bool is_official_download_url(std::string_view url);

// Copies the mounted bundle to `destination` with ditto; an app there is replaced only when it is ours.
Status install_app_bundle(const std::string& source, const std::filesystem::path& destination);

struct CompanionInstallSetup {
  HttpClientFactory clients;
  // Whether this system installs app bundles from disk images at all (the companion exists for macOS only).
  bool supported = false;
  std::filesystem::path system_applications = "/Applications";
};
// The setup of this computer.
CompanionInstallSetup default_companion_install_setup();

// The status after the work: an installed app is answered as it is; otherwise the published, checked
// disk image is installed.
Result<Json> family_companion_install(const CompanionInstallSetup& setup);

}  // namespace morvet
