// The tray: its labels in three languages, the menu of recent sessions, the usage line, the tray icon
// and the two front-end commands that touch it.
#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/shell.hpp"
#include "core/result.hpp"
#include "desktop/shell_settings.hpp"

namespace morvet {

struct AppServices;

inline constexpr const char* kTrayId = "zivo-main-tray";
inline constexpr size_t kTrayRecentLimit = 8;

struct TrayLabels {
  std::string recent_header, recent_empty, untitled, more, more_settings, more_doctor, more_account, new_chat,
      open_app, quit, app_name, usage_with_time, usage_without_time, usage_unknown;
};

const TrayLabels& tray_labels(UiLocale locale);

// Replaces every "{pct}" by the percentage rounded to a whole number, then every "{time}" by the time.
std::string fill_quota_template(std::string_view tmpl, const std::optional<std::string>& time, double pct);
// The usage line from account_billing_cache.json in the application home.
std::string build_quota_line(const TrayLabels& labels);

Result<std::vector<platform::MenuItem>> build_tray_menu();

// The tray icon's handle, managed by the shell once the icon exists.
struct TrayHandle {
  std::mutex mu;
  std::string id = kTrayId;
};

// Rebuilds the menu and hands it to the tray icon, if there is one.
Status refresh_tray_menu(AppServices& app);

// The embedded 32x32 template image, and its decoding (width, height).
std::string_view tray_icon_png();
Result<std::pair<int, int>> decode_tray_icon(std::string_view png);

// Creates the tray icon with its menu and handlers, and puts its TrayHandle under management.
Status create_tray_icon(const std::shared_ptr<AppServices>& app, std::string_view png = tray_icon_png());

// Shows `count` as the main window's badge (0 clears it); nothing when there is no main window.
void tray_set_busy_count(AppServices& app, uint32_t count);

}  // namespace morvet
