// Checking a downloaded CLI against the SHA-256 its mirror publishes, and the rule for installs
// without a published checksum.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.hpp"
#include "installer/cli_download.hpp"
#include "installer/cli_mirrors.hpp"
#include "net/http_fetcher.hpp"

namespace morvet {

inline constexpr const char* kAllowUnverifiedEnv = "ZIVO_CLI_ALLOW_UNVERIFIED";

struct CliDigestCheck {
  std::string sha256;     // of the downloaded file, 64 lower-case hexadecimal digits
  bool verified = false;  // a published digest was found and matched
};

// The five places a mirror may publish the digest, in the order they are asked.
std::vector<std::string> checksum_candidates(std::string_view base, std::string_view version, std::string_view asset);

// The digest for `asset` in a ".sha256" file, a SHA256SUMS list or a checksums.txt; lower case.
std::optional<std::string> parse_checksum_document(std::string_view body, std::string_view asset);

// The first digest found among the candidates, with the URL it came from. Network trouble only
// means "not published".
std::optional<std::pair<std::string, std::string>> find_published_sha256(const CliInstallContext& ctx, HttpFetcher& client,
                                                                         std::string_view base, std::string_view version,
                                                                         std::string_view asset);

// Hashes the ".part" file and compares it with the published digest. Every failure deletes the file.
Result<CliDigestCheck> verify_cli_download(const CliInstallContext& ctx, HttpFetcher& client, const CliDownload& download,
                                           std::string_view version, bool allow_unverified);

}  // namespace morvet
