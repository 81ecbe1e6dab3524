// The grant of the shell's built-in operations and its check.
#include "app_config/shell_grant.hpp"

#include <fmt/format.h>

namespace morvet {

namespace {

// Decides which of the shell's built-in operations a window may call. The constant operation list
// is expanded into a grant that ties each name to these window patterns, and a check looks the
// name up and tries its entries against the caller. Whatever no entry matches is refused, so an
// operation left out of the list needs no denial. The label matcher underneath also serves the
// asset scope, where it compares single path components, so a change to it affects file access
// too.
constexpr const char* kWindowPatterns[] = {"main", "session-*"};

// Granted to every window of the application. Left out, and so refused to all: hiding or moving a
// window, exiting the process, launch at login, and every updater operation (the application has an
// update check of its own, and installing must never be a page's call).
constexpr const char* kGrantedOperations[] = {
    // Application information.
    "app:bundle_type", "app:identifier", "app:name", "app:version", "app:shell_version",
    "app:supports_multiple_windows", "app:register_listener", "app:remove_listener", "app:set_app_theme",
    // Event bus.
    "event:emit", "event:emit_to", "event:listen", "event:unlisten",
    // Images.
    "image:new", "image:from_bytes", "image:from_path", "image:rgba", "image:size",
    // Menus.
    "menu:new", "menu:create_default", "menu:append", "menu:prepend", "menu:insert", "menu:remove",
    "menu:remove_at", "menu:items", "menu:get", "menu:popup", "menu:set_as_app_menu", "menu:set_as_window_menu",
    "menu:set_as_windows_menu_for_nsapp", "menu:set_as_help_menu_for_nsapp", "menu:text", "menu:set_text",
    "menu:is_enabled", "menu:set_enabled", "menu:set_accelerator", "menu:is_checked", "menu:set_checked",
    "menu:set_icon",
    // Paths.
    "path:resolve_directory", "path:resolve", "path:normalize", "path:join", "path:dirname", "path:extname",
    "path:basename", "path:is_absolute",
    // Process.
    "process:restart",
    // Resources.
    "resources:close",
    // Key-value store.
    "store:load", "store:get_store", "store:set", "store:get", "store:has", "store:delete", "store:clear",
    "store:reset", "store:keys", "store:values", "store:entries", "store:length", "store:reload", "store:save",
    // Tray.
    "tray:new", "tray:get_by_id", "tray:remove_by_id", "tray:set_icon", "tray:set_icon_as_template",
    "tray:set_icon_with_as_template", "tray:set_menu", "tray:set_show_menu_on_left_click", "tray:set_temp_dir_path",
    "tray:set_title", "tray:set_tooltip", "tray:set_visible",
    // Webviews.
    "webview:get_all_webviews", "webview:webview_position", "webview:webview_size", "webview:internal_toggle_devtools",
    "webview:create_webview", "webview:create_webview_window", "webview:set_webview_focus",
    "webview:set_webview_position", "webview:set_webview_size", "webview:set_webview_zoom", "webview:webview_close",
    "webview:webview_hide", "webview:webview_show",
    // Windows: queries.
    "window:get_all_windows", "window:scale_factor", "window:inner_position", "window:outer_position",
    "window:inner_size", "window:outer_size", "window:is_fullscreen", "window:is_minimized", "window:is_maximized",
    "window:is_focused", "window:is_decorated", "window:is_resizable", "window:is_maximizable",
    "window:is_minimizable", "window:is_closable", "window:is_visible", "window:is_enabled",
    "window:is_always_on_top", "window:title", "window:theme", "window:current_monitor", "window:primary_monitor",
    "window:monitor_from_point", "window:available_monitors", "window:cursor_position", "window:activity_name",
    "window:scene_identifier", "window:internal_toggle_maximize",
    // Windows: actions.
    "window:close", "window:show", "window:set_focus", "window:set_size", "window:set_title", "window:set_theme",
    "window:maximize", "window:unmaximize", "window:toggle_maximize", "window:minimize", "window:unminimize",
    "window:start_dragging",
    // Window state.
    "window_state:filename", "window_state:restore_state", "window_state:save_window_state",
};

// The remote-page test comes first and no pattern can override it. After that either kind of label
// is enough: a matching webview, or the window that holds it. An entry without patterns matches no
// one.
bool entry_matches(const GrantEntry& e, const ShellCaller& caller) {
  if (e.local_only && caller.remote_page) return false;
  for (const auto& p : e.webview_patterns) {
    if (label_glob_matches(p, caller.webview)) return true;
  }
  for (const auto& p : e.window_patterns) {
    if (label_glob_matches(p, caller.window)) return true;
  }
  return false;
}

}  // namespace

// Compares bytes, so letter case counts, and the whole label must match. "*" stands for any run,
// the empty one included; no other character is special.
bool label_glob_matches(std::string_view pattern, std::string_view label) {
  // Iterative match with one backtrack point per '*'.
  size_t p = 0, l = 0, star = std::string_view::npos, mark = 0;
  while (l < label.size()) {
    // Tested before the literal comparison, so "*" in the pattern is a wildcard even where the
    // label has a "*" too. It first takes nothing, and mark remembers where its run began.
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = l;
    } else if (p < pattern.size() && pattern[p] == label[l]) {
      ++p;
      ++l;
    } else if (star != std::string_view::npos) {
      // On a mismatch the latest "*" takes one more character and matching resumes after it. For
      // "*ab" against "aab", the "b" fails on the second "a", mark moves to 1, and "ab" then fits.
      // Earlier stars need no second try, because the latest one can absorb anything they could
      // have.
      p = star + 1;
      l = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // Text left in the pattern means the label was too short: "main" against "mai" fails, while
  // "session-*" accepts "session-".
  return p == pattern.size();
}

ShellGrant build_shell_grant() {
  ShellGrant g;
  for (const char* op : kGrantedOperations) {
    GrantEntry e;
    e.window_patterns.assign(std::begin(kWindowPatterns), std::end(kWindowPatterns));
    // Appends to the operation's list, so naming an operation twice would add a second equal entry
    // and change no decision. Nothing is added to the denied set here.
    g.allowed[op].push_back(std::move(e));
  }
  return g;
}

Status check_shell_operation(const ShellGrant& grant, std::string_view operation, const ShellCaller& caller) {
  const std::string key(operation);
  // The same message serves all three refusals, so a caller cannot tell a denied operation from an
  // unknown one or from a label that does not match.
  auto refused = [&] {
    return fail(fmt::format("{} not allowed on window \"{}\", webview \"{}\"", key, caller.window, caller.webview));
  };
  // Checked before the allowed entries, so a denial wins over any grant of the same operation.
  if (grant.denied.contains(key)) return refused();
  auto it = grant.allowed.find(key);
  if (it == grant.allowed.end()) return refused();
  // One matching entry suffices; a later entry cannot take back what an earlier one grants.
  for (const auto& e : it->second) {
    if (entry_matches(e, caller)) return {};
  }
  return refused();
}

// Reads the constant patterns directly rather than a built grant, so entries added to or removed
// from a ShellGrant do not change its answer. "main" and "session-7" pass; "main2" does not.
bool window_label_granted(std::string_view label) {
  for (const char* p : kWindowPatterns) {
    if (label_glob_matches(p, label)) return true;
  }
  return false;
}

}  // namespace morvet
