// The headless shell's menus and tray icons: the items, the application menu, the tray and a user's choices.
#include <fmt/format.h>

#include <utility>

#include "platform/shell.hpp"

namespace morvet::platform {

MenuItem MenuItem::item(std::string id, std::string text, bool enabled, std::string accelerator) {
  MenuItem m;
  m.kind = Kind::Item;
  m.id = std::move(id);
  m.text = std::move(text);
  m.enabled = enabled;
  m.accelerator = std::move(accelerator);
  return m;
}
MenuItem MenuItem::separator() {
  MenuItem m;
  m.kind = Kind::Separator;
  return m;
}
MenuItem MenuItem::submenu(std::string id, std::string text, std::vector<MenuItem> children, std::string role) {
  MenuItem m;
  m.kind = Kind::Submenu;
  m.id = std::move(id);
  m.text = std::move(text);
  m.children = std::move(children);
  m.role = std::move(role);
  return m;
}
// The name is kept in text and id stays at its default, so a standard item is told apart by its
// text.
MenuItem MenuItem::standard(std::string name) {
  MenuItem m;
  m.kind = Kind::Standard;
  m.text = std::move(name);
  return m;
}

Status Shell::set_app_menu(std::vector<MenuItem> menu) {
  std::lock_guard<std::mutex> g(mu_);
  app_menu_ = std::move(menu);
  ops_.push_back("menu.set_app");
  return {};
}
// Returns a copy made under the lock. After set_app_menu with an empty list the result still holds
// a value, an empty vector, rather than nullopt.
std::optional<std::vector<MenuItem>> Shell::app_menu() const {
  std::lock_guard<std::mutex> g(mu_);
  return app_menu_;
}

Status Shell::create_tray(TrayIconSpec entry) {
  std::lock_guard<std::mutex> g(mu_);
  // Ids must be unique, because set_tray_menu and tray stop at the first match.
  for (const auto& t : trays_) {
    if (t->id == entry.id) return fail(fmt::format("a tray icon with id `{}` already exists", entry.id));
  }
  // Recorded before the next line moves entry away, while its id can still be read.
  ops_.push_back(fmt::format("tray.create {}", entry.id));
  trays_.push_back(std::make_shared<TrayIconSpec>(std::move(entry)));
  return {};
}

Status Shell::set_tray_menu(std::string_view id, std::vector<MenuItem> menu) {
  std::lock_guard<std::mutex> g(mu_);
  for (auto& t : trays_) {
    if (t->id == id) {
      t->menu = std::move(menu);
      ops_.push_back(fmt::format("tray.set_menu {}", id));
      return {};
    }
  }
  return fail(fmt::format("tray icon not found: {}", id));
}

std::optional<TrayIconSpec> Shell::tray(std::string_view id) const {
  std::lock_guard<std::mutex> g(mu_);
  for (const auto& t : trays_) {
    // The caller gets a copy, so changing it does not alter the icon.
    if (t->id == id) return *t;
  }
  return std::nullopt;
}

void Shell::user_choose_app_menu(const std::string& id) {
  record(fmt::format("menu.event {}", id));
  std::function<void(const std::string&)> h;
  {
    std::lock_guard<std::mutex> g(handler_mu_);
    // The handler is copied and then called without the lock, so it may replace itself or call
    // back into the shell.
    h = app_menu_handler_;
  }
  if (h) h(id);
}

// Plays a user's choice on the first tray icon created; no icon id is given. The event is recorded
// even when there is no tray or no callback.
void Shell::user_choose_tray_menu(const std::string& id) {
  std::shared_ptr<TrayIconSpec> t;
  {
    std::lock_guard<std::mutex> g(mu_);
    if (!trays_.empty()) t = trays_.front();
    ops_.push_back(fmt::format("tray.menu_event {}", id));
  }
  if (t && t->on_menu_event) t->on_menu_event(id);
}

void Shell::user_tray_icon(const TrayIconEvent& event) {
  // Sharing ownership keeps the icon's entry and its callback alive after mu_ is released, so the
  // callback can use shell methods that lock mu_, such as set_tray_menu.
  std::shared_ptr<TrayIconSpec> t;
  {
    std::lock_guard<std::mutex> g(mu_);
    if (!trays_.empty()) t = trays_.front();
  }
  if (t && t->on_icon_event) t->on_icon_event(event);
}
}  // namespace morvet::platform
