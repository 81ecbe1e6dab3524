// Fetching the CLI executable of a known version from the mirrors into a ".part" file, hashed while it
// streams, with progress events.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "installer/cli_mirrors.hpp"
#include "net/http_fetcher.hpp"

namespace morvet {

inline constexpr uint64_t kDownloadReportStep = 262144;          // one progress event per 256 KiB
inline constexpr uint64_t kDownloadNominalSize = 125829120;      // 120 MiB: the scale without a length

struct CliDownload {
  std::filesystem::path path;  // the ".part" file with the complete executable
  std::string mirror;          // the root that served it
};

// <home>/.zivo/downloads
std::filesystem::path cli_downloads_dir(const std::filesystem::path& home);
// <downloads>/zivo-<version>-<platform>-<pid>.part
std::filesystem::path cli_part_path(const std::filesystem::path& home, std::string_view version);
// The ".part" path ending ".sha256" instead: the digest written after a complete download.
std::filesystem::path cli_digest_sidecar(const std::filesystem::path& part);

// "512 B", "12 KB", "3.4 MB".
std::string format_download_amount(uint64_t bytes);

// Tries `preferred_mirror` first, then the other roots; two attempts each. Only the last error of all
// attempts is reported, inside "All mirrors failed. Last error: {}".
Result<CliDownload> download_cli_binary(const CliInstallContext& ctx, HttpFetcher& client, std::string_view version,
                                        std::string_view preferred_mirror);

}  // namespace morvet
