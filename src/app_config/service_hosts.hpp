// The application's version and where its own services live: the web site, the CLI download bucket,
// the release feed and its mirror, the GitHub repository. Build-time values named once, for the
// identity, the content security policy and the features; no credentials here.
#pragma once
#include <string>

namespace morvet {

inline constexpr const char* kMorvetGuiVersion = "0.2.6";

inline constexpr const char* kMakerWebOrigin = "https://morvet.ai";
inline constexpr const char* kMakerApiOrigin = "https://api.morvet.ai";
inline constexpr const char* kCliBucketRoot = "https://storage.googleapis.com/morvet-releases/cli";
inline constexpr const char* kGuiDownloadOrigin = "https://download.morvet.ai";
inline constexpr const char* kGuiFeedMirrorOrigin = "https://mirror.morvet.ai";
// The companion desktop app: its download host (releases, disk image) and its product page's host.
inline constexpr const char* kCompanionDownloadHost = "download.morvet.ai";
inline constexpr const char* kCompanionWebHost = "tavo.morvet.ai";
inline constexpr const char* kGithubApiOrigin = "https://api.github.com";
inline constexpr const char* kGithubWebOrigin = "https://github.com";
inline constexpr const char* kGuiRepoPath = "/Morvet/morvet-gui";
// The hosts GitHub serves release downloads from.
inline constexpr const char* kGithubReleaseObjectsOrigin = "https://objects.githubusercontent.com";
inline constexpr const char* kGithubReleaseAssetsOrigin = "https://release-assets.githubusercontent.com";

// A base of the maker's services that the environment may redirect (a development or staging
// deployment): the variables consulted in order, the built-in origin and the path under it.
struct ServiceBase {
  const char* env[2];
  const char* origin;
  const char* path;
};
inline constexpr ServiceBase kMembershipApiService{{"MORVET_MEMBERSHIP_API_BASE", "MORVET_BASE_URL"}, kMakerApiOrigin, ""};
inline constexpr ServiceBase kMembershipWebService{{"MORVET_MEMBERSHIP_WEB_ORIGIN", nullptr}, kMakerWebOrigin, ""};
inline constexpr ServiceBase kBotApiService{{"MORVET_BOT_API_BASE", nullptr}, kMakerWebOrigin, "/api/morvet-bot"};

// The base in use: the first variable that is set and valid UTF-8, trimmed of white space and of
// every trailing "/", when that leaves text; otherwise the origin and the path. A variable that is set
// but blank does not pass on to the next one.
std::string service_base_url(const ServiceBase& service);

// The requests made under those bases.
inline constexpr const char* kDevicesPath = "/api/membership/devices";
inline constexpr const char* kDeviceHeartbeatPath = "/api/membership/devices/heartbeat";
inline constexpr const char* kDevicePollPath = "/api/membership/devices/poll";
inline constexpr const char* kTasksPath = "/api/membership/tasks";  // + "/{id}/status"
inline constexpr const char* kBotsPath = "/v1/bots";                // + "/{botId}/chat", "/{botId}/messages"
inline constexpr const char* kBotConversationsPath = "/v1/conversations";

}  // namespace morvet
