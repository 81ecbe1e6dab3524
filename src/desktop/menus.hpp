// The application menu and what its items, the tray menu's items and the tray icon do.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "platform/shell.hpp"
#include "core/result.hpp"
#include "desktop/shell_settings.hpp"

namespace morvet {

struct AppServices;

std::string close_label(UiLocale locale);
std::vector<platform::MenuItem> app_menu_items(UiLocale locale);
// Builds the menu and installs it, replacing any earlier one.
Status build_app_menu(AppServices& app);

// The application menu's events: the two close items.
void on_app_menu_event(const std::shared_ptr<AppServices>& app, const std::string& id);
// The tray menu's events.
void handle_menu_event(const std::shared_ptr<AppServices>& app, const std::string& id);

}  // namespace morvet
