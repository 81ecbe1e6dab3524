// What the CLI installer's steps share: the mirror roots, the asset name, the URL allowlist, the
// installer's HTTP client and the progress event of an install.
#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent_env/proxy.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "net/http_fetcher.hpp"

namespace morvet {

namespace platform {
class EventEmitter;
}

inline constexpr const char* kCliInstallProgressEvent = "setup://cli-install-progress";
// The build of this machine: the macOS Intel build on a Mac, the Linux build of the processor here
// (a macOS binary cannot answer the probe on Linux).
#if defined(__APPLE__)
inline constexpr const char* kCliPlatform = "macos-x86_64";
#elif defined(__aarch64__)
inline constexpr const char* kCliPlatform = "linux-aarch64";
#else
inline constexpr const char* kCliPlatform = "linux-x86_64";
#endif
inline constexpr const char* kCliInstallerUserAgent = "Morvet GUI/0.2.6";
inline constexpr std::chrono::milliseconds kCliConnectTimeout{20000};
inline constexpr std::chrono::milliseconds kCliRequestTimeout{600000};
inline constexpr std::chrono::milliseconds kCliVersionRetryPause{400};
inline constexpr std::chrono::milliseconds kCliDownloadRetryPause{500};
inline constexpr std::chrono::milliseconds kCliProbeTimeout{30000};

// The two mirror roots, in lookup order: the web site's /cli, then the bucket's /cli folder.
std::vector<std::string> default_cli_mirrors();

// "zivo-<version>-macos-x86_64": the download's last segment, the installed file's name, the name
// looked up in checksum documents.
std::string cli_asset_name(std::string_view version);

// A version text fit for a command line and a file name: 1 to 64 bytes, not starting with "-", only
// ASCII letters, digits and "+-._", at least one digit.
bool is_valid_cli_version_pin(std::string_view pin);

// Trimmed, https only, no "@", no "..", and either a root itself or a root followed by "/".
bool is_allowed_cli_url(std::string_view url, const std::vector<std::string>& mirrors);
bool is_allowed_cli_url(std::string_view url);

// The host (and port) of a URL, for messages.
std::string mirror_display_host(std::string_view url);

// The root with its trailing "/" characters removed.
std::string_view trim_trailing_slashes(std::string_view root);

// Everything one install works with; the defaults are the real ones, tests replace the client
// factory, the home folder and the pauses.
struct CliInstallContext {
  platform::EventEmitter* events = nullptr;
  HttpClientFactory make_client = curl_client_factory();
  std::vector<std::string> mirrors = default_cli_mirrors();
  std::filesystem::path home;  // empty: user_home_dir()
  std::chrono::milliseconds version_retry_pause = kCliVersionRetryPause;
  std::chrono::milliseconds download_retry_pause = kCliDownloadRetryPause;
  std::chrono::milliseconds probe_timeout = kCliProbeTimeout;
  std::function<void(std::chrono::milliseconds)> pause;  // empty: sleep the thread

  std::filesystem::path home_dir() const;
  void wait(std::chrono::milliseconds d) const;
};

// The installer's client: proxy applied, 20 s to connect, 600 s per request, its own user agent, and
// redirects followed only to allowlisted URLs.
Result<std::unique_ptr<HttpFetcher>> build_cli_install_client(const CliInstallContext& ctx);

struct CliInstallProgress {
  std::string phase;
  std::string message;
  std::optional<double> percent;
  std::optional<uint64_t> bytesDownloaded;
  std::optional<uint64_t> totalBytes;
  std::optional<std::string> mirror;
  std::optional<std::string> version;
  std::optional<std::string> sha256;
};
void to_json(Json& j, const CliInstallProgress& p);

// To every window; a missing emitter or a failed delivery never stops the install.
void emit_cli_install_progress(platform::EventEmitter* events, const CliInstallProgress& p);

// Rust-style quoted text: the value in double quotes with quotes, backslashes and control
// characters escaped, so a server's reply shows exactly in an error.
std::string quoted_escaped(std::string_view s);

}  // namespace morvet
