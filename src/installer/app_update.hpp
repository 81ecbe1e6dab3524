// Whether a newer workbench release exists: the release record, the readers of the release feed and
// of GitHub's release answers, and the check that asks the sources in turn.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent_env/proxy.hpp"
#include "app_config/service_hosts.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "net/http_fetcher.hpp"

namespace morvet {

inline constexpr std::chrono::milliseconds kUpdateConnectTimeout{12000};
inline constexpr std::chrono::milliseconds kUpdateRequestTimeout{20000};

struct AppUpdateInfo {
  std::string currentVersion;
  std::string latestVersion;
  bool updateAvailable = false;
  std::optional<std::string> releaseName;
  std::string htmlUrl;
  std::optional<std::string> publishedAt;
  std::optional<std::string> body;
  std::vector<std::string> assetNames;
  std::optional<std::string> downloadUrl;   // always https
  std::optional<std::string> downloadName;
};
// Absent optional values are written as null; assetNames is always a list.
void to_json(Json& j, const AppUpdateInfo& info);

// True only when both read as version triples and the candidate's is greater.
bool version_is_newer(std::string_view current, std::string_view candidate);
// Every leading "v" or "V" removed, nothing else.
std::string_view strip_leading_v(std::string_view s);

Result<AppUpdateInfo> parse_latest_gui_json(std::string_view current, const Json& feed);
// The answer of GitHub's latest-release API.
Result<AppUpdateInfo> parse_github_release(std::string_view current, const Json& release);
// The tag of a ".../releases/tag/<tag>" URL when it reads as a version; the leading "v" kept.
std::optional<std::string> tag_from_release_url(std::string_view url);
AppUpdateInfo app_update_info_from_tag(std::string_view current, std::string_view tag, std::string_view page_url);
std::string format_release_http_error(uint16_t status, std::string_view body);

// https, or plain http whose host is exactly 127.0.0.1 or localhost (local test servers).
bool is_allowed_update_url(std::string_view url);
// Only GitHub's API origin over https receives GITHUB_TOKEN / GH_TOKEN.
bool github_token_may_go_to(std::string_view url);
// An absolute URL for a Location value against the URL that answered.
std::string resolve_redirect_location(std::string_view base, std::string_view location);

struct AppUpdateSources {
  std::string feed;
  std::string feed_mirror;
  std::string release_api;
  std::string release_page;
};
// From MORVET_GUI_LATEST_URL / ZIVO_GUI_LATEST_URL, MORVET_GUI_LATEST_MIRROR_URL, ZIVO_APP_RELEASES_URL,
// ZIVO_APP_RELEASES_HTML_URL, each falling back to its default.
AppUpdateSources read_app_update_sources();
// GITHUB_TOKEN when set, else GH_TOKEN; trimmed; nothing when that is empty.
std::optional<std::string> read_github_token();

// The check client: the update user agent, redirects followed (at most 10), 12 s / 20 s.
Result<std::unique_ptr<HttpFetcher>> build_update_http_client(const HttpClientFactory& factory, const std::string& user_agent);

Result<Json> fetch_latest_gui_json(HttpFetcher& client, std::string_view url);

struct AppUpdateContext {
  HttpClientFactory make_client = curl_client_factory();
  std::string current_version = kMorvetGuiVersion;
  std::optional<AppUpdateSources> sources;  // empty: read from the environment
};
// Feed, its mirror, the release API, the release page, until one answers usably.
Result<AppUpdateInfo> check_app_update(const AppUpdateContext& ctx = {});

}  // namespace morvet
