// The tray menu, its usage line and the tray icon.
#include "desktop/tray.hpp"
#include "stores/ui_locale.hpp"

#include <date/date.h>

#include <cmath>
#include <ctime>
#include <fstream>
#include <sstream>

#include "core/file_io.hpp"
#include "core/json_strict.hpp"
#include "core/logging.hpp"
#include "core/paths.hpp"
#include "core/text_util.hpp"
#include "desktop/menus.hpp"
#include "desktop/windows.hpp"
#include "session_manager/app_services.hpp"

namespace morvet {

namespace {

constexpr const char* kTrayModuleTarget = "morvet_gui_lib::tray";

const unsigned char kTrayPng[] = {
0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52, 0x00, 0x00, 0x00, 0x20, 0x00, 0x00, 0x00, 0x20, 0x08, 0x06, 0x00, 0x00, 0x00, 0x73, 0x7a, 0x7a, 0xf4, 0x00, 0x00, 0x00, 0x84, 0x49, 0x44, 0x41, 0x54, 0x78, 0xda, 0xd5, 0x97, 0x3b, 0x0e, 0xc0, 0x20, 0x0c, 0x43, 0xb9, 0xff, 0xa5, 0xe9, 0xd2, 0xb1, 0x14, 0x02, 0x8e, 0xf3, 0x88, 0x94, 0x85, 0xc1, 0x36, 0xca, 0xbf, 0xb5, 0xcb, 0xad, 0xbf, 0x5e, 0x4a, 0x5e, 0x22, 0xa2, 0x0f, 0xdc, 0x4e, 0xfe, 0xf7, 0x66, 0x23, 0xb7, 0x89, 0x58, 0x21, 0x48, 0x13, 0x11, 0x01, 0x96, 0x8b, 0xd8, 0x01, 0x94, 0x89, 0x38, 0x01, 0x3a, 0x16, 0xa1, 0xf8, 0xc5, 0x36, 0x86, 0x32, 0x8e, 0x61, 0xac, 0x8c, 0x4c, 0x5e, 0xc6, 0xcc, 0xac, 0xe5, 0x29, 0xb6, 0xa3, 0x9b, 0x0d, 0x39, 0x9c, 0xfd, 0xfc, 0x93, 0xab, 0x5c, 0x40, 0x79, 0x08, 0x10, 0x49, 0x88, 0x28, 0x43, 0x44, 0x23, 0x42, 0xb4, 0x62, 0xc4, 0x30, 0x42, 0x8c, 0x63, 0xc4, 0x42, 0x82, 0x58, 0xc9, 0x10, 0x4b, 0x29, 0x62, 0x2d, 0x47, 0x1c, 0x26, 0x88, 0xd3, 0x0c, 0x71, 0x9c, 0x4a, 0xec, 0x01, 0x99, 0x98, 0xa7, 0x59, 0xfb, 0xe9, 0x12, 0x65, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};

std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    pos += to.size();
  }
  return s;
}

// The number of one group of the billing cache: the camelCase key, or its snake_case twin when absent.
std::optional<double> group_number(const Json& j, const char* camel, const char* snake) {
  const Json* v = nullptr;
  if (j.contains(camel)) {
    v = &j[camel];
  } else if (j.contains(snake)) {
    v = &j[snake];
  }
  if (v == nullptr || !v->is_number()) return std::nullopt;
  return v->get<double>();
}

std::optional<std::string> reset_time_text(const Json& j) {
  const Json* v = nullptr;
  if (j.contains("resetsAt")) {
    v = &j["resetsAt"];
  } else if (j.contains("resets_at")) {
    v = &j["resets_at"];
  }
  if (v == nullptr || !v->is_string()) return std::nullopt;
  std::string text(trim_unicode(v->get<std::string>()));
  if (text.empty()) return std::nullopt;
  std::optional<date::sys_seconds> when;
  for (const char* fmt : {"%FT%T%Ez", "%FT%T%z"}) {
    std::istringstream in(text);
    date::sys_time<std::chrono::nanoseconds> t;
    in >> date::parse(fmt, t);
    if (!in.fail() && in.peek() == EOF) {
      when = std::chrono::floor<std::chrono::seconds>(t);
      break;
    }
  }
  if (!when) {
    std::istringstream in(text);
    date::sys_time<std::chrono::nanoseconds> t;
    in >> date::parse("%FT%TZ", t);
    if (!in.fail() && in.peek() == EOF) when = std::chrono::floor<std::chrono::seconds>(t);
  }
  if (!when) return std::nullopt;
  std::time_t tt = std::chrono::system_clock::to_time_t(*when);
  struct tm local {};
  if (localtime_r(&tt, &local) == nullptr) return std::nullopt;
  char buf[32];
  std::strftime(buf, sizeof buf, "%m-%d %H:%M", &local);
  return std::string(buf);
}

uint32_t read_be32(std::string_view s, size_t at) {
  return (static_cast<uint32_t>(static_cast<unsigned char>(s[at])) << 24) |
         (static_cast<uint32_t>(static_cast<unsigned char>(s[at + 1])) << 16) |
         (static_cast<uint32_t>(static_cast<unsigned char>(s[at + 2])) << 8) |
         static_cast<uint32_t>(static_cast<unsigned char>(s[at + 3]));
}

}  // namespace

const TrayLabels& tray_labels(UiLocale locale) {
  static const TrayLabels kZhCn{"最近", "暂无最近会话", "未命名", "更多", "设置…", "Doctor", "账户", "新对话",
                                "打开 Morvet", "退出 Morvet", "Morvet", "额度  ·  剩余 {pct}%  ·  {time}",
                                "额度  ·  剩余 {pct}%", "额度  ·  —"};
  static const TrayLabels kZhTw{"最近", "尚無最近對話", "未命名", "更多", "設定…", "Doctor", "帳戶", "新對話",
                                "開啟 Morvet", "結束 Morvet", "Morvet", "額度  ·  剩餘 {pct}%  ·  {time}",
                                "額度  ·  剩餘 {pct}%", "額度  ·  —"};
  static const TrayLabels kEn{"Recent", "No recent chats", "Untitled", "More", "Settings…", "Doctor", "Account",
                              "New Chat", "Open Morvet", "Quit Morvet", "Morvet", "Usage  ·  {pct}% left  ·  {time}",
                              "Usage  ·  {pct}% left", "Usage  ·  —"};
  switch (locale) {
    case UiLocale::ZhCn: return kZhCn;
    case UiLocale::ZhTw: return kZhTw;
    case UiLocale::En: return kEn;
  }
  return kEn;
}

std::string fill_quota_template(std::string_view tmpl, const std::optional<std::string>& time, double pct) {
  std::string out = replace_all(std::string(tmpl), "{pct}", fmt::format("{:.0f}", std::round(pct)));
  if (time) out = replace_all(std::move(out), "{time}", *time);
  return out;
}

std::string build_quota_line(const TrayLabels& labels) {
  auto text = read_whole_file(app_home_dir() / "account_billing_cache.json", kSettingsFileCap);
  if (!text) return labels.usage_unknown;
  const Json j = parse_json_or_discarded(*text);
  if (!j.is_object()) return labels.usage_unknown;
  std::optional<double> pct = group_number(j, "remainingPercent", "remaining_percent");
  if (!pct) {
    if (auto used = group_number(j, "creditUsagePercent", "credit_usage_percent")) {
      pct = std::clamp(100.0 - *used, 0.0, 100.0);
    }
  }
  if (!pct) {
    if (auto used = group_number(j, "usedPercent", "used_percent")) pct = std::clamp(100.0 - *used, 0.0, 100.0);
  }
  if (!pct) return labels.usage_unknown;
  auto time = reset_time_text(j);
  if (time) return fill_quota_template(labels.usage_with_time, time, *pct);
  return fill_quota_template(labels.usage_without_time, std::nullopt, *pct);
}

Result<std::vector<platform::MenuItem>> build_tray_menu() {
  using platform::MenuItem;
  const TrayLabels& l = tray_labels(resolve_ui_locale());
  auto sessions = load_tray_sessions();
  auto projects = load_tray_projects();
  std::vector<MenuItem> menu;
  menu.push_back(MenuItem::item("recent_header", l.recent_header, false));
  size_t added = 0;
  for (const auto& s : sessions) {
    if (added >= kTrayRecentLimit) break;
    if (s.archived) continue;
    std::string text = trim_unicode(s.title).empty() ? l.untitled : s.title;
    if (s.project_id) {
      for (const auto& p : projects) {
        if (p.id == *s.project_id) {
          if (!p.name.empty()) text += "  ·  " + p.name;
          break;
        }
      }
    }
    menu.push_back(MenuItem::item("session:" + s.id, text, true));
    ++added;
  }
  if (added == 0) menu.push_back(MenuItem::item("recent_empty", l.recent_empty, false));
  menu.push_back(MenuItem::separator());
  menu.push_back(MenuItem::submenu("more", l.more,
                                   {MenuItem::item("more_settings", l.more_settings),
                                    MenuItem::item("more_doctor", l.more_doctor),
                                    MenuItem::item("more_account", l.more_account)}));
  menu.push_back(MenuItem::item("usage", build_quota_line(l), false));
  menu.push_back(MenuItem::separator());
  menu.push_back(MenuItem::item("new_chat", l.new_chat));
  menu.push_back(MenuItem::item("open_app", l.open_app));
  menu.push_back(MenuItem::separator());
  menu.push_back(MenuItem::item("quit", l.quit));
  return menu;
}

Status refresh_tray_menu(AppServices& app) {
  auto menu = build_tray_menu();
  if (!menu) return fail(menu.error());
  if (!app.shell) return {};
  auto handle = app.shell->state<TrayHandle>();
  if (!handle) return {};
  std::lock_guard<std::mutex> g(handle->mu);
  return app.shell->set_tray_menu(handle->id, std::move(*menu));
}

std::string_view tray_icon_png() { return {reinterpret_cast<const char*>(kTrayPng), sizeof kTrayPng}; }

Result<std::pair<int, int>> decode_tray_icon(std::string_view png) {
  static constexpr std::string_view kSig("\x89PNG\r\n\x1a\n", 8);
  if (png.size() < 33 || png.substr(0, 8) != kSig) return fail("tray icon decode: not a PNG image");
  if (png.substr(12, 4) != "IHDR" || read_be32(png, 8) != 13) return fail("tray icon decode: missing IHDR chunk");
  uint32_t w = read_be32(png, 16), h = read_be32(png, 20);
  unsigned char depth = static_cast<unsigned char>(png[24]), colour = static_cast<unsigned char>(png[25]);
  if (depth != 8 || colour != 6) return fail("tray icon decode: expected 8-bit RGBA");
  // Walk the chunks to the end marker so a truncated image is refused.
  size_t at = 8;
  bool end = false;
  while (at + 12 <= png.size()) {
    uint32_t len = read_be32(png, at);
    if (at + 12 + len > png.size()) break;
    if (png.substr(at + 4, 4) == "IEND") {
      end = true;
      break;
    }
    at += 12 + len;
  }
  if (!end) return fail("tray icon decode: truncated image");
  return std::pair<int, int>{static_cast<int>(w), static_cast<int>(h)};
}

Status create_tray_icon(const std::shared_ptr<AppServices>& app, std::string_view png) {
  auto size = decode_tray_icon(png);
  if (!size) return fail(size.error());
  auto menu = build_tray_menu();
  if (!menu) return fail(menu.error());
  std::weak_ptr<AppServices> weak = app;
  platform::TrayIconSpec entry;
  entry.id = kTrayId;
  entry.tooltip = tray_labels(resolve_ui_locale()).app_name;
  entry.menu = std::move(*menu);
  entry.image_width = size->first;
  entry.image_height = size->second;
  entry.icon_as_template = true;
  entry.menu_on_left_click = true;
  entry.on_menu_event = [weak](const std::string& id) {
    if (auto a = weak.lock()) handle_menu_event(a, id);
  };
  entry.on_icon_event = [weak](const platform::TrayIconEvent& ev) {
    auto a = weak.lock();
    if (a && ev.kind == platform::TrayIconEventKind::DoubleClick && ev.button == platform::MouseButton::Left) {
      show_main_window(*a);
    }
  };
  if (auto st = app->shell->create_tray(std::move(entry)); !st) return st;
  if (!app->shell->manage(std::make_shared<TrayHandle>())) log::debug(kTrayModuleTarget, "tray handle already managed");
  return {};
}

void tray_set_busy_count(AppServices& app, uint32_t count) {
  if (!app.shell || !app.shell->has_window("main")) return;
  (void)app.shell->set_badge_count("main", count == 0 ? std::nullopt : std::optional<int64_t>(count));
  (void)app.shell->set_badge_label("main", count == 0 ? std::nullopt : std::optional<std::string>(std::to_string(count)));
}

}  // namespace morvet
