// The companion app's lookup, status record and open actions.
#include "creative/companion.hpp"

#include <fmt/format.h>

#include <cstdlib>

#include "agent_env/open_links.hpp"
#include "app_config/service_hosts.hpp"
#include "core/env_flag.hpp"
#include "core/file_io.hpp"
#include "core/process.hpp"
#include "core/spawn_outliving.hpp"
#include "core/text_util.hpp"
#include "platform/editor_apps.hpp"

namespace morvet {

namespace {

namespace fs = std::filesystem;

// The system folder's copy comes first and so wins over one in the user's home. With HOME unset or
// not valid UTF-8 the list holds the system place alone.
std::vector<fs::path> companion_candidates(const fs::path& system_applications) {
  std::vector<fs::path> out{system_applications / "tavo.app"};
  if (const char* home = std::getenv("HOME"); home != nullptr && is_valid_utf8(home)) {
    out.push_back(fs::path(home) / "Applications" / "tavo.app");
  }
  return out;
}

}  // namespace

// A plain text search, not a property-list parse: it takes the first string element anywhere after
// the marker. With the marker "<key>K</key>", the text "<key>K</key><string> a </string>" gives
// "a". The install also uses it to read the mount point from the attach tool's output.
std::optional<std::string> plist_string_after(std::string_view text, std::string_view key_marker) {
  const size_t key = text.find(key_marker);
  if (key == std::string_view::npos) return std::nullopt;
  const size_t open = text.find("<string>", key + key_marker.size());
  if (open == std::string_view::npos) return std::nullopt;
  const size_t close = text.find("</string>", open + 8);
  if (close == std::string_view::npos) return std::nullopt;
  // The 8 is the length of "<string>": the value starts past the opening tag and ends where the
  // closing one begins.
  std::string value(trim_unicode(text.substr(open + 8, close - open - 8)));
  if (value.empty()) return std::nullopt;
  return value;
}

// The three addresses are worked out at each call, so an origin set in the environment shows in
// the installer and learn links; the download page does not depend on it.
Json to_json(const CompanionStatus& s) {
  return Json{{"productId", "tavo-ide"},
              {"label", "tavo"},
              {"bundleId", kCompanionBundleId},
              {"installed", s.installed},
              {"appPath", json_or_null(s.appPath)},
              {"downloadPage", companion_download_page()},
              {"installerUrl", companion_installer_url()},
              {"learnUrl", companion_learn_url()}};
}

std::string companion_download_page() { return fmt::format("https://{}/download", kCompanionWebHost); }
std::string companion_download_origin() {
  if (auto v = env_text(kCompanionDownloadOriginEnv); v && !trim_unicode(*v).empty()) {
    // Slashes at the end are dropped because the callers append a path that starts with one; a
    // value ending in "//" loses both.
    std::string origin(trim_unicode(*v));
    while (!origin.empty() && origin.back() == '/') origin.pop_back();
    return origin;
  }
  return fmt::format("https://{}", kCompanionDownloadHost);
}
std::string companion_installer_url() { return companion_download_origin() + "/downloads/tavo-macos.dmg"; }
std::string companion_learn_url() { return companion_download_origin() + "/"; }

// A plist that is unreadable or not UTF-8 gives nothing. Callers compare the result with the
// identifier as an optional, so nothing never counts as a match.
std::optional<std::string> read_bundle_id(const fs::path& bundle) {
  auto text = read_whole_file(bundle / "Contents" / "Info.plist", kSettingsFileCap);
  if (!text || !is_valid_utf8(*text)) return std::nullopt;
  return plist_string_after(*text, "<key>CFBundleIdentifier</key>");
}

CompanionStatus find_companion_app() { return find_companion_app("/Applications"); }

CompanionStatus find_companion_app(const fs::path& system_applications) {
  for (const auto& place : companion_candidates(system_applications)) {
    std::error_code ec;
    (void)fs::status(place, ec);
    // An error on the look at one place only moves the search on to the next.
    if (ec || !fs::exists(place, ec)) continue;
    // The name alone is not enough: a bundle of another identifier at this path is passed over,
    // and the search goes on.
    if (read_bundle_id(place) == std::optional<std::string>(kCompanionBundleId)) return {true, path_text(place)};
  }
  return {};
}

// The action is trimmed and lower-cased first, so " Launch " works as "launch". "learn" and
// "download" are answered before the lookup and need no installed app.
Result<Json> family_companion_open(const std::string& action_in, const std::optional<std::string>& folder_in) {
  const std::string action = ascii_lower(trim_unicode(action_in));
  if (action == "learn") {
    const std::string url = companion_learn_url();
    if (auto st = check_open_url(url); !st) return fail(st.error());
    return Json(url);
  }
  if (action == "download") return fail("use install after user confirm");
  if (action != "launch" && action != "primary" && action != "launch_folder") {
    return fail(fmt::format("unknown family companion action: {}", action));
  }
  const CompanionStatus status = find_companion_app();
  if (!status.installed) return fail("not_installed");
  if (!status.appPath) return fail("tavo path missing after probe");
  std::optional<std::string> folder;
  // A plain "launch" ignores the folder it is given; "primary" and "launch_folder" use it unless
  // it is blank.
  if (action != "launch" && folder_in) {
    std::string f(trim_unicode(*folder_in));
    if (!f.empty()) folder = std::move(f);
  }
  // Checked before the app is started, so a wrong folder comes back as an error and nothing is
  // launched.
  if (folder && !is_directory_path(*folder)) return fail(fmt::format("folder not found: {}", *folder));
  // The app is handed the folder to open, or itself to start.
  Command cmd = platform::open_app_command(*status.appPath, folder.value_or(*status.appPath));
  auto child = spawn_outliving(cmd);
  if (!child) return fail(fmt::format("failed to launch tavo: {}", child.error()));
  // The answer is the bundle's path, also when a folder was opened.
  return Json(*status.appPath);
}

}  // namespace morvet
