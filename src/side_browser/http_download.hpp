// The side browser's HTTP download worker: redirects followed by hand with the page's cookies looked up
// for every hop, a file name from the responses and URLs, the save dialog once the headers are in, and
// the body streamed into a part file beside the chosen place.
#pragma once
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent_env/proxy.hpp"
#include "core/result.hpp"
#include "net/http_fetcher.hpp"
#include "platform/shell.hpp"

namespace morvet {

inline constexpr const char* kDownloadUserAgent =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.0 "
    "Safari/605.1.15";
inline constexpr int kMaxDownloadRequests = 8;
inline constexpr uint64_t kDownloadProgressStep = 2097152;

struct HttpDownloadJob {
  std::shared_ptr<platform::Shell> shell;
  std::string label;
  std::string url;
  std::string file_name;
  std::string inflight_key;
  std::optional<std::string> cookie_header;
};

// How the worker builds its client and how long it waits (tests shorten them).
struct HttpDownloadOptions {
  HttpClientFactory factory = curl_client_factory();
  std::chrono::milliseconds connect_timeout{30000};
  std::chrono::milliseconds total_timeout{300000};
  std::string protocols = "http,https";
};

// The worker thread's body: transfers, releases the in-flight key, then reports the outcome.
void run_http_download_job(HttpDownloadJob job, const HttpDownloadOptions& options = {});
// The saved path, "cancelled" when the dialog was dismissed, or the failure text.
Result<std::string> http_download_to_file(platform::Shell& shell, const std::string& url, std::string name,
                                          const std::string& label, const std::optional<std::string>& cookie_header,
                                          const HttpDownloadOptions& options = {});

// The page's cookies for a download URL as one Cookie header value; nothing when there are none. Secure
// cookies only go to https.
std::optional<std::string> collect_download_cookies(platform::Shell& shell, const std::string& label,
                                                    const std::string& url);

std::optional<std::string> download_name_from_url(std::string_view url);
std::optional<std::string> content_disposition_filename(std::string_view value);
std::optional<std::string> percent_decode_name(std::string_view text);
bool is_object_storage_host(std::string_view host);

}  // namespace morvet
