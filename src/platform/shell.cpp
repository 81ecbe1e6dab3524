// The headless shell: every window, menu and tray operation changes a record and is recorded.
#include "platform/shell.hpp"

#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <utility>

#include <boost/url/parse.hpp>

#include "core/logging.hpp"
#include "core/text_util.hpp"
#include "core/paths.hpp"
#include "core/store.hpp"
#include "core/store_lock.hpp"
#include "core/json_strict.hpp"

namespace morvet::platform {

namespace {
constexpr const char* kShellTarget = "morvet_gui_lib::platform::shell";
constexpr const char* kWindowStateFile = ".window-state.json";
constexpr const char* kAutostartName = "morvet-gui.desktop";

std::string no_window(std::string_view label) { return fmt::format("window not found: {}", label); }

// Quotes an argument for the Exec key of a desktop entry.
std::string desktop_exec_quote(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}
}  // namespace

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
MenuItem MenuItem::standard(std::string name) {
  MenuItem m;
  m.kind = Kind::Standard;
  m.text = std::move(name);
  return m;
}

Shell::Shell(std::filesystem::path config_dir, std::vector<std::string> tracked_windows)
    : config_dir_(std::move(config_dir)), tracked_(std::move(tracked_windows)), displays_{Display{}} {}

Shell::~Shell() {
  if (pages_) pages_->stop();
}

void Shell::record(std::string op) {
  std::lock_guard<std::mutex> g(mu_);
  ops_.push_back(std::move(op));
}

std::vector<std::string> Shell::operations() const {
  std::lock_guard<std::mutex> g(mu_);
  return {ops_.items.begin(), ops_.items.end()};
}

void Shell::emit(std::string_view event, const Json& payload, std::optional<std::string> window) {
  record(fmt::format("emit {}{}", event, window ? " to " + *window : std::string()));
  std::vector<EventSubscriber> subs;
  {
    std::lock_guard<std::mutex> g(sub_mu_);
    for (auto& [id, s] : subscribers_) subs.push_back(s);
  }
  for (auto& s : subs) s(event, payload, window);
}

uint64_t Shell::subscribe(EventSubscriber subscriber) {
  std::lock_guard<std::mutex> g(sub_mu_);
  uint64_t id = next_sub_++;
  subscribers_.emplace_back(id, std::move(subscriber));
  return id;
}

void Shell::unsubscribe(uint64_t id) {
  std::lock_guard<std::mutex> g(sub_mu_);
  std::erase_if(subscribers_, [id](const auto& e) { return e.first == id; });
}

WindowRecord* Shell::find_locked(std::string_view label) {
  for (auto& w : windows_) {
    if (w.label == label) return &w;
  }
  return nullptr;
}
const WindowRecord* Shell::find_locked(std::string_view label) const {
  for (const auto& w : windows_) {
    if (w.label == label) return &w;
  }
  return nullptr;
}

Status Shell::create_window(const WindowConfig& c) {
  std::lock_guard<std::mutex> g(mu_);
  if (c.label.empty()) return fail("window label is empty");
  if (find_locked(c.label) != nullptr) return fail(fmt::format("a window with label `{}` already exists", c.label));
  WindowRecord w;
  w.label = c.label;
  w.title = c.title;
  w.url = c.url;
  w.width = std::max(c.width, c.min_width.value_or(0));
  w.height = std::max(c.height, c.min_height.value_or(0));
  const Display& d = displays_.empty() ? Display{} : displays_.front();
  w.scale = d.scale;
  if (c.x && c.y && !c.center) {
    w.x = *c.x;
    w.y = *c.y;
  } else {
    w.centered = true;
    w.x = std::round((static_cast<double>(d.width) / d.scale - w.width) / 2 + static_cast<double>(d.x) / d.scale);
    w.y = std::round((static_cast<double>(d.height) / d.scale - w.height) / 2 + static_cast<double>(d.y) / d.scale);
  }
  w.prev_x = w.x;
  w.prev_y = w.y;
  w.visible = c.visible;
  w.focused = c.visible && c.focus;
  w.maximized = c.maximized;
  w.fullscreen = c.fullscreen;
  w.init_scripts = c.init_scripts;
  w.min_width = c.min_width;
  w.min_height = c.min_height;
  w.icon = default_icon_;
  w.icon_width = default_icon_width_;
  w.icon_height = default_icon_height_;
  windows_.push_back(w);
  ops_.push_back(fmt::format("window.create {}", c.label));
  return {};
}

bool Shell::has_window(std::string_view label) const {
  std::lock_guard<std::mutex> g(mu_);
  return find_locked(label) != nullptr;
}

std::optional<WindowRecord> Shell::window(std::string_view label) const {
  std::lock_guard<std::mutex> g(mu_);
  const WindowRecord* w = find_locked(label);
  if (w == nullptr) return std::nullopt;
  return *w;
}

std::vector<std::string> Shell::window_labels() const {
  std::lock_guard<std::mutex> g(mu_);
  std::vector<std::string> out;
  for (const auto& w : windows_) out.push_back(w.label);
  return out;
}

Status Shell::window_op(std::string_view label, const char* op, const std::function<void(WindowRecord&)>& change) {
  std::lock_guard<std::mutex> g(mu_);
  WindowRecord* w = find_locked(label);
  if (w == nullptr) return fail(no_window(label));
  change(*w);
  ops_.push_back(fmt::format("window.{} {}", op, label));
  return {};
}

Status Shell::show_window(std::string_view label) {
  return window_op(label, "show", [](WindowRecord& w) { w.visible = true; });
}
Status Shell::hide_window(std::string_view label) {
  return window_op(label, "hide", [](WindowRecord& w) {
    w.visible = false;
    w.focused = false;
  });
}
Status Shell::unminimize_window(std::string_view label) {
  return window_op(label, "unminimize", [](WindowRecord& w) { w.minimized = false; });
}
Status Shell::minimize_window(std::string_view label) {
  return window_op(label, "minimize", [](WindowRecord& w) {
    w.minimized = true;
    w.focused = false;
  });
}
Status Shell::maximize_window(std::string_view label) {
  return window_op(label, "maximize", [](WindowRecord& w) {
    if (!w.maximized) {
      w.prev_x = w.x;
      w.prev_y = w.y;
    }
    w.maximized = true;
  });
}
Status Shell::focus_window(std::string_view label) {
  std::lock_guard<std::mutex> g(mu_);
  WindowRecord* w = find_locked(label);
  if (w == nullptr) return fail(no_window(label));
  for (auto& other : windows_) other.focused = false;
  w->focused = true;
  ops_.push_back(fmt::format("window.focus {}", label));
  return {};
}
Result<bool> Shell::is_focused(std::string_view label) const {
  std::lock_guard<std::mutex> g(mu_);
  const WindowRecord* w = find_locked(label);
  if (w == nullptr) return fail(no_window(label));
  return w->focused;
}
Status Shell::set_background(std::string_view label, std::array<int, 4> rgba) {
  return window_op(label, "background", [&](WindowRecord& w) { w.background = rgba; });
}
Status Shell::set_window_title(std::string_view label, std::string title) {
  return window_op(label, "title", [&](WindowRecord& w) { w.title = std::move(title); });
}
Status Shell::set_window_size(std::string_view label, double width, double height) {
  return window_op(label, "set_size", [&](WindowRecord& w) {
    w.width = std::max(width, w.min_width.value_or(0));
    w.height = std::max(height, w.min_height.value_or(0));
  });
}
Status Shell::set_theme(std::string_view label, std::string theme) {
  return window_op(label, "theme", [&](WindowRecord& w) { w.theme = std::move(theme); });
}
Status Shell::set_badge_count(std::string_view label, std::optional<int64_t> count) {
  return window_op(label, "badge_count", [&](WindowRecord& w) { w.badge_count = count; });
}
Status Shell::set_badge_label(std::string_view label, std::optional<std::string> text) {
  return window_op(label, "badge_label", [&](WindowRecord& w) { w.badge_label = std::move(text); });
}

void Shell::window_event(const std::string& label, WindowEvent& event) {
  std::function<void(const std::string&, WindowEvent&)> h;
  {
    std::lock_guard<std::mutex> g(handler_mu_);
    h = window_handler_;
  }
  if (h) h(label, event);
}

Status Shell::close_window(std::string_view label) {
  if (!has_window(label)) return fail(no_window(label));
  record(fmt::format("window.close_requested {}", label));
  WindowEvent ev{WindowEventKind::CloseRequested};
  window_event(std::string(label), ev);
  if (ev.prevent_close) return {};
  destroy_window(label);
  return {};
}

void Shell::destroy_window(std::string_view label) {
  std::vector<std::string> gone;
  std::shared_ptr<PageHost> pages;
  {
    std::lock_guard<std::mutex> g(mu_);
    auto before = windows_.size();
    std::erase_if(windows_, [&](const WindowRecord& w) { return w.label == label; });
    if (before == windows_.size()) return;
    ops_.push_back(fmt::format("window.destroy {}", label));
    // Child webviews go with their window.
    for (const auto& w : webviews_)
      if (w.record.window == label) gone.push_back(w.record.label);
    std::erase_if(webviews_, [&](const WebviewEntry& w) { return w.record.window == label; });
    pages = pages_;
  }
  if (pages)
    for (const auto& l : gone) pages->close(l);
  WindowEvent ev{WindowEventKind::Destroyed};
  window_event(std::string(label), ev);
}

Shell::WebviewEntry* Shell::find_webview_locked(std::string_view label) {
  for (auto& w : webviews_)
    if (w.record.label == label) return &w;
  return nullptr;
}

const Shell::WebviewEntry* Shell::find_webview_locked(std::string_view label) const {
  for (const auto& w : webviews_)
    if (w.record.label == label) return &w;
  return nullptr;
}

// Reports a load of the webview's current page, outside the shell's lock (the handler calls back in).
void Shell::page_load(std::string_view label) {
  std::function<void(const std::string&, const std::string&, PageLoadPhase)> handler;
  std::string url, name(label);
  {
    std::lock_guard<std::mutex> g(mu_);
    auto* w = find_webview_locked(label);
    if (!w) return;
    handler = w->on_page_load;
    url = w->record.url;
  }
  if (!handler) return;
  handler(name, url, PageLoadPhase::Started);
  handler(name, url, PageLoadPhase::Finished);
}

Status Shell::create_webview(WebviewConfig c) {
  std::shared_ptr<PageHost> pages;
  std::vector<std::string> scripts;
  {
    std::lock_guard<std::mutex> g(mu_);
    if (c.label.empty()) return fail("webview label is empty");
    if (find_locked(c.window) == nullptr) return fail(fmt::format("window `{}` not found", c.window));
    if (find_webview_locked(c.label) != nullptr || find_locked(c.label) != nullptr)
      return fail(fmt::format("a webview with label `{}` already exists", c.label));
    WebviewEntry e;
    e.record.label = c.label;
    e.record.window = c.window;
    e.record.url = c.url;
    e.record.x = c.x;
    e.record.y = c.y;
    e.record.width = c.width;
    e.record.height = c.height;
    e.record.init_scripts = std::move(c.init_scripts);
    e.on_page_load = std::move(c.on_page_load);
    e.on_title_change = std::move(c.on_title_change);
    e.on_download = std::move(c.on_download);
    webviews_.push_back(std::move(e));
    ops_.push_back(fmt::format("webview.create {} in {}", c.label, c.window));
    pages = pages_;
    scripts = webviews_.back().record.init_scripts;
  }
  if (!pages) {
    page_load(c.label);
    return {};
  }
  if (auto st = pages->open(c.label, c.url, scripts); !st) {
    std::lock_guard<std::mutex> g(mu_);
    std::erase_if(webviews_, [&](const WebviewEntry& w) { return w.record.label == c.label; });
    return st;
  }
  return {};
}

bool Shell::has_webview(std::string_view label) const {
  std::lock_guard<std::mutex> g(mu_);
  return find_webview_locked(label) != nullptr;
}

std::optional<WebviewRecord> Shell::webview(std::string_view label) const {
  std::lock_guard<std::mutex> g(mu_);
  auto* w = find_webview_locked(label);
  if (!w) return std::nullopt;
  return w->record;
}

std::vector<std::string> Shell::webview_labels() const {
  std::lock_guard<std::mutex> g(mu_);
  std::vector<std::string> out;
  for (const auto& w : webviews_) out.push_back(w.record.label);
  return out;
}

Status Shell::set_webview_position(std::string_view label, double x, double y) {
  std::lock_guard<std::mutex> g(mu_);
  auto* w = find_webview_locked(label);
  if (!w) return fail(fmt::format("webview `{}` not found", label));
  w->record.x = x;
  w->record.y = y;
  ops_.push_back(fmt::format("webview.position {} {} {}", label, x, y));
  return {};
}

Status Shell::set_webview_size(std::string_view label, double width, double height) {
  std::lock_guard<std::mutex> g(mu_);
  auto* w = find_webview_locked(label);
  if (!w) return fail(fmt::format("webview `{}` not found", label));
  w->record.width = width;
  w->record.height = height;
  ops_.push_back(fmt::format("webview.size {} {} {}", label, width, height));
  return {};
}

Result<std::string> Shell::webview_url(std::string_view label) const {
  std::lock_guard<std::mutex> g(mu_);
  auto* w = find_webview_locked(label);
  if (!w) return fail(fmt::format("webview `{}` not found", label));
  if (w->url_unreadable) return fail("the page's address cannot be read");
  return w->record.url;
}

Status Shell::navigate_webview(std::string_view label, std::string url) {
  std::shared_ptr<PageHost> pages;
  {
    std::lock_guard<std::mutex> g(mu_);
    auto* w = find_webview_locked(label);
    if (!w) return fail(fmt::format("webview `{}` not found", label));
    ops_.push_back(fmt::format("webview.navigate {} {}", label, url));
    w->record.url = url;
    pages = pages_;
  }
  if (pages) return pages->navigate(std::string(label), url);
  page_load(label);
  return {};
}

Status Shell::reload_webview(std::string_view label) {
  std::shared_ptr<PageHost> pages;
  {
    std::lock_guard<std::mutex> g(mu_);
    if (!find_webview_locked(label)) return fail(fmt::format("webview `{}` not found", label));
    ops_.push_back(fmt::format("webview.reload {}", label));
    pages = pages_;
  }
  if (pages) return pages->reload(std::string(label));
  page_load(label);
  return {};
}

Status Shell::close_webview(std::string_view label) {
  std::shared_ptr<PageHost> pages;
  {
    std::lock_guard<std::mutex> g(mu_);
    auto before = webviews_.size();
    std::erase_if(webviews_, [&](const WebviewEntry& w) { return w.record.label == label; });
    if (before == webviews_.size()) return fail(fmt::format("webview `{}` not found", label));
    ops_.push_back(fmt::format("webview.close {}", label));
    pages = pages_;
  }
  if (pages) pages->close(std::string(label));
  return {};
}

Status Shell::eval_webview(std::string_view label, std::string script, ScriptResponder callback) {
  PageScriptHost host;
  std::shared_ptr<PageHost> pages;
  {
    std::lock_guard<std::mutex> g(mu_);
    auto* w = find_webview_locked(label);
    if (!w) return fail(fmt::format("webview `{}` not found", label));
    w->record.evaluated.push_back(script);
    ops_.push_back(fmt::format("webview.eval {}", label));
    host = page_host_;
    pages = pages_;
  }
  if (pages) return pages->eval(std::string(label), script, callback ? std::move(callback) : ScriptResponder([](std::string) {}));
  // Without a page host nothing runs the script: the callback is dropped unanswered.
  if (host) host(std::string(label), script, callback ? std::move(callback) : ScriptResponder([](std::string) {}));
  return {};
}

void Shell::set_page_script_host(PageScriptHost host) {
  std::lock_guard<std::mutex> g(mu_);
  page_host_ = std::move(host);
}

void Shell::set_webview_url_unreadable(std::string_view label, bool unreadable) {
  std::lock_guard<std::mutex> g(mu_);
  if (auto* w = find_webview_locked(label)) w->url_unreadable = unreadable;
}

void Shell::set_webview_cookies(std::string_view label, std::vector<WebviewCookie> cookies) {
  std::lock_guard<std::mutex> g(mu_);
  if (auto* w = find_webview_locked(label)) w->cookies = std::move(cookies);
}

Result<std::vector<WebviewCookie>> Shell::webview_cookies(std::string_view label) const {
  std::lock_guard<std::mutex> g(mu_);
  auto* w = find_webview_locked(label);
  if (!w) return fail(fmt::format("webview `{}` not found", label));
  return w->cookies;
}

Result<std::vector<WebviewCookie>> Shell::webview_cookies_for_url(std::string_view label, std::string_view url) const {
  auto all = webview_cookies(label);
  if (!all) return all;
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return fail("bad url: " + parsed.error().message());
  const std::string scheme = ascii_lower(parsed->scheme());
  const std::string host = ascii_lower(parsed->host());
  std::string path = parsed->path();
  if (path.empty()) path = "/";
  std::vector<WebviewCookie> out;
  for (auto& c : *all) {
    if (c.secure && scheme != "https") continue;
    std::string domain = ascii_lower(c.domain);
    const bool domain_cookie = starts_with(domain, ".");
    if (domain_cookie) domain.erase(0, 1);
    const bool host_ok = host == domain || (domain_cookie && ends_with(host, "." + domain));
    if (!host_ok) continue;
    const std::string& cp = c.path.empty() ? std::string("/") : c.path;
    if (!(path == cp || (starts_with(path, cp) && (ends_with(cp, "/") || path[cp.size()] == '/')))) continue;
    out.push_back(c);
  }
  return out;
}

void Shell::set_page_host(std::shared_ptr<PageHost> host) {
  std::shared_ptr<PageHost> old;
  {
    std::lock_guard<std::mutex> g(mu_);
    old = std::exchange(pages_, std::move(host));
  }
  if (old) old->stop();
}

std::shared_ptr<PageHost> Shell::page_host() const {
  std::lock_guard<std::mutex> g(mu_);
  return pages_;
}

void Shell::page_loaded(std::string_view label, const std::string& url, PageLoadPhase phase) {
  std::function<void(const std::string&, const std::string&, PageLoadPhase)> handler;
  {
    std::lock_guard<std::mutex> g(mu_);
    auto* w = find_webview_locked(label);
    if (!w) return;
    w->record.url = url;
    handler = w->on_page_load;
  }
  if (handler) handler(std::string(label), url, phase);
}

void Shell::page_title_changed(std::string_view label, const std::string& title) {
  std::function<void(const std::string&, const std::string&)> handler;
  {
    std::lock_guard<std::mutex> g(mu_);
    auto* w = find_webview_locked(label);
    if (!w) return;
    handler = w->on_title_change;
  }
  if (handler) handler(std::string(label), title);
}

bool Shell::webview_download(std::string_view label, NativeDownload& download) {
  std::function<bool(const std::string&, NativeDownload&)> handler;
  {
    std::lock_guard<std::mutex> g(mu_);
    auto* w = find_webview_locked(label);
    if (!w) return false;
    handler = w->on_download;
  }
  return handler ? handler(std::string(label), download) : true;
}

void Shell::set_dock_visible(bool visible) {
  std::lock_guard<std::mutex> g(mu_);
  dock_visible_ = visible;
  ops_.push_back(visible ? "dock.show" : "dock.hide");
}
bool Shell::dock_visible() const {
  std::lock_guard<std::mutex> g(mu_);
  return dock_visible_;
}
void Shell::set_activation_policy(ActivationPolicy policy) {
  std::lock_guard<std::mutex> g(mu_);
  policy_ = policy;
  ops_.push_back(policy == ActivationPolicy::Regular ? "policy.regular" : "policy.accessory");
}
ActivationPolicy Shell::activation_policy() const {
  std::lock_guard<std::mutex> g(mu_);
  return policy_;
}

void Shell::user_move_window(std::string_view label, double x, double y) {
  if (!window_op(label, "moved", [&](WindowRecord& w) {
        w.x = x;
        w.y = y;
        w.centered = false;
      })) {
    return;
  }
  WindowEvent ev{WindowEventKind::Moved};
  window_event(std::string(label), ev);
}

void Shell::user_resize_window(std::string_view label, double width, double height) {
  if (!window_op(label, "resized", [&](WindowRecord& w) {
        w.width = std::max(width, w.min_width.value_or(0));
        w.height = std::max(height, w.min_height.value_or(0));
      })) {
    return;
  }
  WindowEvent ev{WindowEventKind::Resized};
  window_event(std::string(label), ev);
}

void Shell::user_choose_app_menu(const std::string& id) {
  record(fmt::format("menu.event {}", id));
  std::function<void(const std::string&)> h;
  {
    std::lock_guard<std::mutex> g(handler_mu_);
    h = app_menu_handler_;
  }
  if (h) h(id);
}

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
  std::shared_ptr<TrayIconSpec> t;
  {
    std::lock_guard<std::mutex> g(mu_);
    if (!trays_.empty()) t = trays_.front();
  }
  if (t && t->on_icon_event) t->on_icon_event(event);
}

void Shell::user_dock_reopen() {
  RunEvent ev{RunEventKind::Reopen, false};
  {
    std::lock_guard<std::mutex> g(mu_);
    for (const auto& w : windows_) ev.has_visible_windows = ev.has_visible_windows || w.visible;
    ops_.push_back("app.reopen");
  }
  std::function<void(const RunEvent&)> h;
  {
    std::lock_guard<std::mutex> g(handler_mu_);
    h = run_handler_;
  }
  if (h) h(ev);
}

void Shell::set_displays(std::vector<Display> displays) {
  std::lock_guard<std::mutex> g(mu_);
  displays_ = std::move(displays);
}
std::vector<Display> Shell::displays() const {
  std::lock_guard<std::mutex> g(mu_);
  return displays_;
}

Status Shell::set_app_menu(std::vector<MenuItem> menu) {
  std::lock_guard<std::mutex> g(mu_);
  app_menu_ = std::move(menu);
  ops_.push_back("menu.set_app");
  return {};
}
std::optional<std::vector<MenuItem>> Shell::app_menu() const {
  std::lock_guard<std::mutex> g(mu_);
  return app_menu_;
}

Status Shell::create_tray(TrayIconSpec entry) {
  std::lock_guard<std::mutex> g(mu_);
  for (const auto& t : trays_) {
    if (t->id == entry.id) return fail(fmt::format("a tray icon with id `{}` already exists", entry.id));
  }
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
    if (t->id == id) return *t;
  }
  return std::nullopt;
}

void Shell::set_window_event_handler(std::function<void(const std::string&, WindowEvent&)> handler) {
  std::lock_guard<std::mutex> g(handler_mu_);
  window_handler_ = std::move(handler);
}
void Shell::set_app_menu_handler(std::function<void(const std::string&)> handler) {
  std::lock_guard<std::mutex> g(handler_mu_);
  app_menu_handler_ = std::move(handler);
}
void Shell::set_run_event_handler(std::function<void(const RunEvent&)> handler) {
  std::lock_guard<std::mutex> g(handler_mu_);
  run_handler_ = std::move(handler);
}

void Shell::register_uri_scheme(std::string scheme, UriSchemeHandler handler) {
  std::lock_guard<std::mutex> g(mu_);
  ops_.push_back(fmt::format("scheme.register {}", scheme));
  schemes_[std::move(scheme)] = std::move(handler);
}

bool Shell::handle_uri(const std::string& scheme, const UriRequest& request, UriResponder responder) const {
  UriSchemeHandler h;
  {
    std::lock_guard<std::mutex> g(mu_);
    auto it = schemes_.find(scheme);
    if (it == schemes_.end()) return false;
    h = it->second;
  }
  h(request, std::move(responder));
  return true;
}

std::vector<std::string> Shell::uri_schemes() const {
  std::lock_guard<std::mutex> g(mu_);
  std::vector<std::string> out;
  for (const auto& [k, v] : schemes_) out.push_back(k);
  return out;
}

void Shell::post(std::function<void()> task) {
  {
    std::lock_guard<std::mutex> g(loop_mu_);
    if (loop_done_) return;
    tasks_.push_back(std::move(task));
  }
  loop_cv_.notify_all();
}

int Shell::run() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock<std::mutex> g(loop_mu_);
      loop_cv_.wait(g, [&] { return !tasks_.empty() || exit_code_.has_value(); });
      if (exit_code_.has_value()) break;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    try {
      task();
    } catch (const std::exception& e) {
      log::error(kShellTarget, "main-loop task failed: {}", e.what());
    }
  }
  record("app.exit");
  std::function<void(const RunEvent&)> h;
  {
    std::lock_guard<std::mutex> g(handler_mu_);
    h = run_handler_;
  }
  if (h) h(RunEvent{RunEventKind::Exit, false});
  // The browser behind the webviews ends with the application.
  if (auto pages = page_host()) pages->stop();
  std::lock_guard<std::mutex> g(loop_mu_);
  loop_done_ = true;
  tasks_.clear();
  return *exit_code_;
}

bool Shell::request_exit(int code) {
  {
    std::lock_guard<std::mutex> g(loop_mu_);
    if (loop_done_) return false;
    if (!exit_code_) exit_code_ = code;
  }
  loop_cv_.notify_all();
  // A dialog that holds the main loop would hold the exit too.
  cancel_dialogs();
  return true;
}

bool Shell::exit_requested() const {
  std::lock_guard<std::mutex> g(loop_mu_);
  return exit_code_.has_value();
}

std::optional<int> Shell::exit_code() const {
  std::lock_guard<std::mutex> g(loop_mu_);
  return exit_code_;
}

std::filesystem::path Shell::window_state_path() const { return config_dir_ / kWindowStateFile; }

Status Shell::save_window_state(const WindowStateFlags& flags) {
  std::vector<WindowRecord> tracked;
  {
    std::lock_guard<std::mutex> g(mu_);
    for (const auto& label : tracked_) {
      if (const WindowRecord* w = find_locked(label)) tracked.push_back(*w);
    }
    ops_.push_back("window_state.save");
  }
  if (tracked.empty()) return {};
  std::error_code ec;
  std::filesystem::create_directories(config_dir_, ec);
  return update_store_file(
      window_state_path(), [&](const std::optional<std::string>& current) -> Result<std::optional<std::string>> {
        Json doc = Json::object();
        if (current) {
          if (Json parsed = parse_json_or_discarded(*current); parsed.is_object()) doc = std::move(parsed);
        }
        for (const auto& w : tracked) {
          Json entry = doc.contains(w.label) && doc[w.label].is_object() ? doc[w.label] : Json::object();
          auto phys = [&](double v) { return static_cast<int64_t>(std::llround(v * w.scale)); };
          if (flags.size) {
            entry["width"] = phys(w.width);
            entry["height"] = phys(w.height);
          }
          if (flags.position) {
            entry["x"] = phys(w.x);
            entry["y"] = phys(w.y);
            entry["prev_x"] = phys(w.maximized ? w.prev_x : w.x);
            entry["prev_y"] = phys(w.maximized ? w.prev_y : w.y);
          }
          if (flags.maximized) entry["maximized"] = w.maximized;
          if (flags.fullscreen) entry["fullscreen"] = w.fullscreen;
          doc[w.label] = entry;
        }
        return std::optional<std::string>(doc.dump(2));
      });
}

void Shell::kv_set(const std::string& key, Json value) {
  std::lock_guard<std::mutex> g(mu_);
  kv_[key] = std::move(value);
}
std::optional<Json> Shell::kv_get(const std::string& key) const {
  std::lock_guard<std::mutex> g(mu_);
  auto it = kv_.find(key);
  if (it == kv_.end()) return std::nullopt;
  return it->second;
}
bool Shell::kv_delete(const std::string& key) {
  std::lock_guard<std::mutex> g(mu_);
  return kv_.erase(key) > 0;
}

std::filesystem::path Shell::autostart_entry_path() const {
  std::filesystem::path base;
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x != nullptr && x[0] == '/') {
    base = x;
  } else {
    base = user_home_dir() / ".config";
  }
  return base / "autostart" / kAutostartName;
}

Result<bool> Shell::autostart_is_enabled() const {
  std::error_code ec;
  bool exists = std::filesystem::is_regular_file(autostart_entry_path(), ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return fail(ec.message());
  return exists;
}

Status Shell::autostart_enable() {
  auto exe = running_executable_path();
  if (!exe) return fail(fmt::format("cannot find the program: {}", exe.error()));
  auto path = autostart_entry_path();
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return fail(ec.message());
  std::string text = fmt::format(
      "[Desktop Entry]\nType=Application\nName=Morvet GUI\nExec={}\nTerminal=false\nX-GNOME-Autostart-enabled=true\n",
      desktop_exec_quote(exe->string()));
  StoreWriteOptions opts;
  opts.mode = 0644;
  auto st = locked_atomic_write(path, text, opts);
  if (st) record("autostart.enable");
  return st;
}

Status Shell::autostart_disable() {
  std::error_code ec;
  std::filesystem::remove(autostart_entry_path(), ec);
  if (ec) return fail(ec.message());
  record("autostart.disable");
  return {};
}

void Shell::queue_dialog_answer(std::optional<std::vector<std::string>> paths) {
  std::lock_guard<std::mutex> g(mu_);
  dialog_answers_.push_back(std::move(paths));
}

void Shell::set_dialog_presenter(DialogPresenter presenter, std::chrono::milliseconds timeout) {
  std::lock_guard<std::mutex> g(dialog_mu_);
  dialog_presenter_ = std::move(presenter);
  dialog_timeout_ = timeout;
}

void Shell::clear_dialog_presenter() {
  {
    std::lock_guard<std::mutex> g(dialog_mu_);
    dialog_presenter_ = nullptr;
  }
  cancel_dialogs();
}

void Shell::cancel_dialogs() {
  {
    std::lock_guard<std::mutex> g(dialog_mu_);
    for (auto& [id, d] : open_dialogs_) {
      d.done = true;
      d.answer.reset();
    }
  }
  dialog_cv_.notify_all();
}

namespace {

const char* dialog_kind_name(DialogKind kind) {
  switch (kind) {
    case DialogKind::OpenFile: return "open_file";
    case DialogKind::OpenFolder: return "open_folder";
    case DialogKind::SaveFile: return "save_file";
  }
  return "open_file";
}

// A chosen path is what a native dialog could have returned: absolute, and there for an open dialog.
Status check_dialog_path(DialogKind kind, const std::string& path) {
  namespace fs = std::filesystem;
  const fs::path p(path);
  // The system would read the path only up to the NUL, so the check and the use would differ.
  if (path.find('\0') != std::string::npos) return fail("a path must not contain a NUL byte");
  if (path.empty() || !p.is_absolute()) return fail(fmt::format("not an absolute path: {}", path));
  std::error_code ec;
  switch (kind) {
    case DialogKind::OpenFile:
      if (!fs::is_regular_file(p, ec)) return fail(fmt::format("no such file: {}", path));
      return {};
    case DialogKind::OpenFolder:
      if (!fs::is_directory(p, ec)) return fail(fmt::format("no such folder: {}", path));
      return {};
    case DialogKind::SaveFile:
      if (fs::is_directory(p, ec)) return fail(fmt::format("a folder is in the way: {}", path));
      if (!fs::is_directory(p.parent_path(), ec))
        return fail(fmt::format("no such folder: {}", p.parent_path().string()));
      return {};
  }
  return {};
}

}  // namespace

Status Shell::answer_dialog(uint64_t id, std::optional<std::vector<std::string>> paths) {
  std::unique_lock<std::mutex> g(dialog_mu_);
  auto it = open_dialogs_.find(id);
  if (it == open_dialogs_.end() || it->second.done) return fail(fmt::format("no open dialog {}", id));
  const OpenDialog& d = it->second;
  if (paths) {
    if (paths->empty()) return fail("a dialog answer names at least one path, or cancels");
    if (!d.multiple && paths->size() > 1) return fail("this dialog takes one path");
    for (const auto& p : *paths) {
      if (auto st = check_dialog_path(d.kind, p); !st) return st;
    }
  }
  it->second.done = true;
  it->second.answer = std::move(paths);
  g.unlock();
  dialog_cv_.notify_all();
  return {};
}

std::optional<std::vector<std::string>> Shell::ask_dialog(DialogKind kind, std::string_view title,
                                                          const std::vector<DialogFilter>& filters,
                                                          std::string_view default_path, bool multiple) {
  {
    std::lock_guard<std::mutex> g(mu_);
    if (!dialog_answers_.empty()) {
      auto a = std::move(dialog_answers_.front());
      dialog_answers_.pop_front();
      return a;
    }
  }
  std::unique_lock<std::mutex> g(dialog_mu_);
  if (!dialog_presenter_ || exit_requested()) return std::nullopt;
  DialogPresenter presenter = dialog_presenter_;
  const auto until = std::chrono::steady_clock::now() + dialog_timeout_;
  const uint64_t id = next_dialog_++;
  open_dialogs_[id] = OpenDialog{kind, multiple, false, std::nullopt};
  Json record = Json::object();
  record["dialogId"] = id;
  record["kind"] = dialog_kind_name(kind);
  record["title"] = std::string(title);
  Json fl = Json::array();
  for (const auto& f : filters) fl.push_back(Json{{"name", f.name}, {"extensions", f.extensions}});
  record["filters"] = std::move(fl);
  record["defaultPath"] = default_path.empty() ? Json(nullptr) : Json(std::string(default_path));
  record["multiple"] = multiple;
  g.unlock();
  const bool shown = presenter(record);
  g.lock();
  if (shown) dialog_cv_.wait_until(g, until, [&] { return open_dialogs_[id].done; });
  auto answer = std::move(open_dialogs_[id].answer);
  const bool answered = open_dialogs_[id].done;
  open_dialogs_.erase(id);
  g.unlock();
  if (shown && !answered) log::info(kShellTarget, "dialog {} was not answered in time: cancelled", id);
  return answered ? answer : std::nullopt;
}

std::optional<std::vector<std::string>> Shell::pick_files(std::string_view title) {
  record(fmt::format("dialog.files {}", title));
  return ask_dialog(DialogKind::OpenFile, title, {}, {}, true);
}

std::optional<std::string> Shell::pick_file(std::string_view title, const std::vector<DialogFilter>& filters) {
  std::string op = fmt::format("dialog.file {}", title);
  for (const auto& f : filters) op += fmt::format(" | {}: {}", f.name, fmt::join(f.extensions, ","));
  record(std::move(op));
  auto a = ask_dialog(DialogKind::OpenFile, title, filters, {}, false);
  if (!a || a->empty()) return std::nullopt;
  return a->front();
}

std::optional<std::string> Shell::pick_folder(std::string_view title) {
  record(fmt::format("dialog.files {}", title));
  auto a = ask_dialog(DialogKind::OpenFolder, title, {}, {}, false);
  if (!a || a->empty()) return std::nullopt;
  return a->front();
}

std::optional<std::string> Shell::save_file(std::string_view title, std::string_view default_name,
                                            const std::vector<DialogFilter>& filters) {
  std::string op = fmt::format("dialog.files {} ({})", title, default_name);
  for (const auto& f : filters) op += fmt::format(" | {}: {}", f.name, fmt::join(f.extensions, ","));
  record(std::move(op));
  auto a = ask_dialog(DialogKind::SaveFile, title, filters, default_name, false);
  if (!a || a->empty()) return std::nullopt;
  return a->front();
}

std::optional<std::string> Shell::save_file(std::string_view title, std::string_view default_name,
                                            const std::optional<std::filesystem::path>& start_folder,
                                            const std::optional<std::string>& parent_window) {
  std::string op = fmt::format("dialog.save {} ({})", title, default_name);
  if (start_folder) op += fmt::format(" in {}", start_folder->string());
  if (parent_window) op += fmt::format(" over {}", *parent_window);
  record(std::move(op));
  // The dialog opens in the starting folder with the proposed name.
  const std::string proposed =
      start_folder ? (*start_folder / std::string(default_name)).string() : std::string(default_name);
  auto a = ask_dialog(DialogKind::SaveFile, title, {}, proposed, false);
  if (!a || a->empty()) return std::nullopt;
  return a->front();
}

}  // namespace morvet::platform
