// The application's fixed definition: identity, version, the one declared window, the development
// and packaging locations, and the security policy; built once from constants at start-up.
#pragma once
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app_config/asset_table.hpp"
#include "app_config/security_policy.hpp"
#include "app_config/shell_grant.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace morvet {

struct SemVer {
  uint64_t major = 0;
  uint64_t minor = 0;
  uint64_t patch = 0;
  std::string pre;
  std::string build;
  bool operator==(const SemVer&) const = default;
};
// "<major>.<minor>.<patch>[-pre][+build]" with nothing after.
Result<SemVer> parse_semver(std::string_view text);
std::string semver_text(const SemVer& v);

struct AppIdentity {
  std::string name;
  SemVer version;
  std::string_view authors;
  std::string_view description;
  std::string_view package_name;
};

// A declared window as the shell opens it (logical pixels).
struct WindowSettings {
  std::string label;
  std::string page;
  std::string title;
  bool opened_by_shell = true;
  bool visible = true;
  double width = 800;
  double height = 600;
  std::optional<double> min_width;
  std::optional<double> min_height;
  std::optional<double> max_width;
  std::optional<double> max_height;
  bool center = false;
  bool transparent = false;
  bool overlay_title_bar = false;
  bool hidden_title = false;
  double traffic_light_x = 0;
  double traffic_light_y = 0;
  bool resizable = true;
  bool focus = true;
  bool file_drop = true;
};

struct DiskImageLayout {
  double width = 0, height = 0;
  double app_x = 0, app_y = 0;
  double applications_x = 0, applications_y = 0;
};

struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<WindowSettings> windows;
  SecurityPolicy security;
  bool macos_private_api = true;
  bool global_script_namespace = false;
  // Parsed when the definition is built.
  std::string dev_url_scheme;
  std::string dev_url_host;
  uint16_t dev_url_port = 0;
  std::string dev_url_path;
  std::string frontend_dist;
  std::vector<std::string> icon_files;
  std::string minimum_macos;
  std::string minimum_ios;
  DiskImageLayout disk_image;
  std::string rpm_release;
  uint32_t rpm_epoch = 0;
  // Facility name → its settings; the updater's lists no endpoint and no key.
  std::map<std::string, Json> facility_settings;
};

// The record the shell is built from (the command bodies' runtime handle is AppContext).
struct AppDefinition {
  AppConfig config;
  // The front-end files, in a block of their own that the definition owns.
  std::shared_ptr<const EmbeddedAssetTable> assets;
  // The default window icon: 32 × 32 RGBA, lent from constant data.
  std::span<const uint8_t> icon;
  AppIdentity identity;
  ShellGrant grant;
};

// The one declared window: "main", 1200 × 800 (at least 900 × 600), hidden, centred, opened by the
// application rather than the shell.
WindowSettings main_window_settings();

// The definition, built from constants and the asset table's generated parts, which it takes over;
// only a corrupt constant fails it.
Result<AppDefinition> build_app_context(EmbeddedAssetParts assets);

// The declared window with exactly this label; nothing for any other.
const WindowSettings* find_window(const AppConfig& config, std::string_view label);

}  // namespace morvet
