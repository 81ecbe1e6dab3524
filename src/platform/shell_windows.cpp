// The headless shell's windows as records: creation, window operations, closing, the dock, displays, user moves.
#include <fmt/format.h>

#include <cmath>
#include <utility>

#include "platform/shell.hpp"

namespace morvet::platform {

namespace {
// Plays the part of a window system with records in `windows_`: operations look up a label, change
// its record and append a line to `ops_`, all under `mu_`. Simple changes go through `window_op`;
// closing, destroying and the `user_` calls also raise events. Handlers are guarded by a separate
// `handler_mu_`, copied out and called with neither lock held, so they may call back into the
// shell. Closing asks the handler first and destroys the window unless that is prevented, while
// `destroy_window` asks nobody.
std::string no_window(std::string_view label) { return fmt::format("window not found: {}", label); }
}  // namespace

// The caller must hold `mu_`. The pointer can go stale when `windows_` grows or shrinks, so it
// must not outlive the lock.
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
  // A size below the minimum is raised to it: width 300 with `min_width` 400 gives 400. An absent
  // minimum counts as 0.
  w.width = std::max(c.width, c.min_width.value_or(0));
  w.height = std::max(c.height, c.min_height.value_or(0));
  // The first display sets the scale and the area for centring; with an empty list a default
  // `Display` stands in.
  const Display& d = displays_.empty() ? Display{} : displays_.front();
  w.scale = d.scale;
  if (c.x && c.y && !c.center) {
    w.x = *c.x;
    w.y = *c.y;
  } else {
    w.centered = true;
    // Display sizes are in pixels and window sizes in logical units, hence the division: a
    // 2880-pixel display at scale 2 is 1440 wide, so a window of 800 on a display at x 0 gets x =
    // (1440 - 800) / 2 = 320.
    w.x = std::round((static_cast<double>(d.width) / d.scale - w.width) / 2 + static_cast<double>(d.x) / d.scale);
    w.y = std::round((static_cast<double>(d.height) / d.scale - w.height) / 2 + static_cast<double>(d.y) / d.scale);
  }
  // A window created maximized skips the saving step in `maximize_window`, so the position that
  // `save_window_state` writes as the previous one must be set here.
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

// Common path for changes to a single record. `change` runs under `mu_`, so it must not call a
// shell method that takes that lock. It also runs before this returns, which lets callers capture
// their parameters by reference. An unknown label fails with nothing changed or logged.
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
    // Hiding and minimizing drop the focus; showing and unminimizing do not give it back.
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
    // Maximizing twice must not overwrite the saved position, so it is stored only on the change
    // from the normal state.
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
  // Not done with `window_op` because the other records change too: this leaves just one window
  // focused.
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
    // The minimum given at creation applies to later sizes as well, as it does in
    // `user_resize_window`.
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
  // The event is passed by reference so that a handler can answer through it; `close_window` reads
  // `prevent_close` afterwards.
  if (h) h(label, event);
}

Status Shell::close_window(std::string_view label) {
  if (!has_window(label)) return fail(no_window(label));
  record(fmt::format("window.close_requested {}", label));
  WindowEvent ev{WindowEventKind::CloseRequested};
  window_event(std::string(label), ev);
  // A prevented close is still a success; the window stays and just the request has been logged.
  if (ev.prevent_close) return {};
  // If the handler already destroyed the window, `destroy_window` finds nothing and returns
  // without a second event.
  destroy_window(label);
  return {};
}

void Shell::destroy_window(std::string_view label) {
  std::vector<std::string> gone;
  std::shared_ptr<PageHost> pages;
  {
    std::lock_guard<std::mutex> g(mu_);
    auto before = windows_.size();
    // `label` is read again after this erase, so it must not view the string inside the record
    // being removed.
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
  // Raised last, so the handler finds the window and its webviews already gone from the records.
  WindowEvent ev{WindowEventKind::Destroyed};
  window_event(std::string(label), ev);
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

void Shell::user_dock_reopen() {
  RunEvent ev{RunEventKind::Reopen, false};
  {
    std::lock_guard<std::mutex> g(mu_);
    // Minimized windows can count as visible here, because minimizing leaves `visible` alone. With
    // no windows the flag stays false.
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
  // Windows already created keep their scale and position; the new list matters to later
  // `create_window` calls.
  displays_ = std::move(displays);
}
std::vector<Display> Shell::displays() const {
  std::lock_guard<std::mutex> g(mu_);
  return displays_;
}
}  // namespace morvet::platform
