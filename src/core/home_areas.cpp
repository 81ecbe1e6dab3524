// The shown folders of the application home and the private files of both homes.
#include "core/home_areas.hpp"

#include "core/paths.hpp"

namespace morvet {

namespace {

bool is_empty_relative(const fs::path& rel) {
  for (const auto& c : rel) {
    const std::string s = c.string();
    if (!s.empty() && s != ".") return false;
  }
  return true;
}

std::string last_name(const fs::path& rel) {
  std::string name;
  for (const auto& c : rel) {
    const std::string s = c.string();
    if (!s.empty() && s != ".") name = s;
  }
  return name;
}

}  // namespace

const std::vector<std::string>& app_home_shown_folders() {
  // The general workspace, pasted attachments, wallpapers, generated images and sounds, quote packs,
  // the thumbnail and poster caches, side-browser downloads being saved, and the private agent home
  // (its sessions' media; its logins stay private by the CLI home rule).
  static const std::vector<std::string> folders = {
      "workspaces", "attachments",       "wallpapers",         "conjure",
      "audio",      "x-evidence/packs",  "cache/image-thumbs", "cache/video-posters",
      "cache/side-browser-downloads",    kPrivateAgentHome};
  return folders;
}

bool secret_file_name(const std::string& name) {
  if (name == "auth.json" || name.find("credentials") != std::string::npos) return true;
  if (name.find("secrets") != std::string::npos && name.ends_with(".json")) return true;
  return name.ends_with(".lock") || name.ends_with(".sock");
}

bool cli_home_private(const fs::path& relative) {
  if (secret_file_name(last_name(relative))) return true;
  const std::string text = relative.lexically_normal().generic_string();
  return text == ".morvet.json" || text == "config.toml";
}

bool app_home_private(const fs::path& relative) {
  if (is_empty_relative(relative) || secret_file_name(last_name(relative))) return true;
  const fs::path rel = relative.lexically_normal();
  if (path_starts_with(rel, kPrivateAgentHome)) return cli_home_private(rel.lexically_relative(kPrivateAgentHome));
  for (const auto& folder : app_home_shown_folders()) {
    if (path_starts_with(rel, folder)) return false;
  }
  return true;
}

}  // namespace morvet
