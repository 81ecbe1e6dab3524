// The application's version and where its own services live: the web site, the CLI download bucket,
// the release feed and its mirror, the GitHub repository. Build-time values named once, for the
// identity, the content security policy and the features; no credentials here.
#pragma once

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

}  // namespace morvet
