// The application menu and the menu event handlers.
#include "desktop/menus.hpp"
#include "stores/ui_locale.hpp"

#include "core/text_util.hpp"
#include "desktop/pending_quit.hpp"
#include "desktop/windows.hpp"
#include "session_manager/app_services.hpp"

namespace morvet {

using platform::MenuItem;

std::string close_label(UiLocale locale) {
  switch (locale) {
    case UiLocale::ZhCn: return "关闭";
    case UiLocale::ZhTw: return "關閉";
    case UiLocale::En: return "Close";
  }
  return "Close";
}

std::vector<MenuItem> app_menu_items(UiLocale locale) {
  const std::string close = close_label(locale);
  return {
      MenuItem::submenu("app", "Morvet GUI",
                        {MenuItem::standard("about"), MenuItem::separator(), MenuItem::standard("services"),
                         MenuItem::separator(), MenuItem::standard("hide"), MenuItem::standard("hide_others"),
                         MenuItem::separator(), MenuItem::standard("quit")}),
      MenuItem::submenu("file", "File", {MenuItem::item("close-tab-or-window", close, true, "CmdOrCtrl+W")}),
      MenuItem::submenu("edit", "Edit",
                        {MenuItem::standard("undo"), MenuItem::standard("redo"), MenuItem::separator(),
                         MenuItem::standard("cut"), MenuItem::standard("copy"), MenuItem::standard("paste"),
                         MenuItem::standard("select_all")}),
      MenuItem::submenu("view", "View", {MenuItem::standard("fullscreen")}),
      MenuItem::submenu("window", "Window",
                        {MenuItem::standard("minimize"), MenuItem::standard("maximize"), MenuItem::separator(),
                         MenuItem::item("close-tab-or-window-window", close, true)},
                        "window"),
      MenuItem::submenu("help", "Help", {}, "help"),
  };
}

Status build_app_menu(AppServices& app) {
  if (!app.shell) return fail("no shell");
  return app.shell->set_app_menu(app_menu_items(resolve_ui_locale()));
}

void on_app_menu_event(const std::shared_ptr<AppServices>& app, const std::string& id) {
  if (id != "close-tab-or-window" && !starts_with(id, "close-tab-or-window-")) return;
  if (!app->shell) return;
  std::string target;
  for (const auto& label : app->shell->window_labels()) {
    auto focused = app->shell->is_focused(label);
    if (focused && *focused) {
      target = label;
      break;
    }
  }
  if (target.empty()) {
    if (!app->shell->has_window("main")) return;
    target = "main";
  }
  if (target == "main") {
    if (app->events) app->events->emit("app://close-tab-or-window", Json(nullptr));
    return;
  }
  (void)app->shell->close_window(target);
}

void handle_menu_event(const std::shared_ptr<AppServices>& app, const std::string& id) {
  auto emit = [&](const char* event, Json payload) {
    if (app->events) app->events->emit(event, payload);
  };
  if (id == "quit") {
    show_main_window(*app);
    emit("app://close-requested", nullptr);
    request_quit(app);
  } else if (id == "open_app") {
    show_main_window(*app);
  } else if (id == "new_chat") {
    show_main_window(*app);
    emit("tray://new-chat", nullptr);
  } else if (id == "more_settings") {
    show_main_window(*app);
    emit("tray://open-settings", Json::object());
  } else if (id == "more_account") {
    show_main_window(*app);
    emit("tray://open-settings", Json{{"section", "account"}});
  } else if (id == "more_doctor") {
    show_main_window(*app);
    emit("tray://open-doctor", nullptr);
  } else if (starts_with(id, "session:")) {
    std::string_view rest = id;
    while (starts_with(rest, "session:")) rest.remove_prefix(8);
    show_main_window(*app);
    emit("tray://open-session", Json{{"sessionId", std::string(rest)}});
  }
}

}  // namespace morvet
