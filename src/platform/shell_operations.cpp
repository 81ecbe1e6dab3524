// The shell's built-in operations that pages invoke, each checked by the operation authority first.
#include <fmt/format.h>

#include <map>

#include "core/json_members.hpp"
#include "platform/shell.hpp"

namespace morvet::platform {

namespace {

using ShellOperation = std::function<Result<Json>(Shell&, const Json& args, const Invocation& caller)>;

// The window an operation acts on: the "label" argument, else the caller's own window.
std::string shellop_target(const Json& args, const Invocation& caller) {
  return json_string_member(args, "label").value_or(caller.window);
}

// Turns a plain status into an operation's result: success has no value to report, so the page
// gets null, and a failure keeps its error text.
Result<Json> shellop_done(const Status& st) {
  if (!st) return fail(st.error());
  return Json(nullptr);
}

// A missing argument and one of the wrong type give the same error. Text is not converted, so
// "800" in quotes is refused where 800 is accepted.
Result<double> shellop_number(const Json& args, const char* name) {
  auto it = args.find(name);
  if (it == args.end() || !it->is_number()) return fail(fmt::format("argument `{}` must be a number", name));
  return it->get<double>();
}

Result<std::string> shellop_text(const Json& args, const char* name) {
  auto text = json_string_member(args, name);
  if (!text) return fail(fmt::format("argument `{}` must be text", name));
  return std::move(*text);
}

// A query of one window's record.
ShellOperation shellop_window_query(std::function<Json(const WindowRecord&)> read) {
  // The reader is captured by value because the returned operation lives on in the static table,
  // long after this function's parameter is gone.
  return [read](Shell& s, const Json& args, const Invocation& caller) -> Result<Json> {
    const std::string label = shellop_target(args, caller);
    auto w = s.window(label);
    if (!w) return fail(fmt::format("window `{}` not found", label));
    return read(*w);
  };
}

ShellOperation shellop_window_action(Status (Shell::*action)(std::string_view)) {
  return [action](Shell& s, const Json& args, const Invocation& caller) {
    // The target is a temporary string that lasts until the call ends, so the action can read it
    // through its string_view but must not keep that view.
    return shellop_done((s.*action)(shellop_target(args, caller)));
  };
}

// Serves both the inner and the outer size queries, which therefore always agree; shellop_position
// does the same for positions.
Json shellop_size(const WindowRecord& w) { return Json{{"width", w.width}, {"height", w.height}}; }
Json shellop_position(const WindowRecord& w) { return Json{{"x", w.x}, {"y", w.y}}; }

const std::map<std::string, ShellOperation, std::less<>>& shell_operations() {
  // Built on the first call and constant afterwards, so lookups need no lock. The std::less<>
  // comparator lets invoke_builtin search with a string_view without building a string.
  static const std::map<std::string, ShellOperation, std::less<>> kOps = {
      {"app:name", [](Shell& s, const Json&, const Invocation&) -> Result<Json> { return Json(s.app_info().name); }},
      {"app:version",
       [](Shell& s, const Json&, const Invocation&) -> Result<Json> { return Json(s.app_info().version); }},
      {"app:identifier",
       [](Shell& s, const Json&, const Invocation&) -> Result<Json> { return Json(s.app_info().identifier); }},
      {"event:emit",
       [](Shell& s, const Json& args, const Invocation&) -> Result<Json> {
         auto event = shellop_text(args, "event");
         if (!event) return fail(event.error());
         // The payload is optional: an event sent without one carries null.
         s.emit(*event, args.value("payload", Json(nullptr)));
         return Json(nullptr);
       }},
      {"event:emit_to",
       [](Shell& s, const Json& args, const Invocation&) -> Result<Json> {
         auto event = shellop_text(args, "event");
         if (!event) return fail(event.error());
         // Both texts are checked before anything is emitted, so a missing target does not turn
         // into a broadcast.
         auto target = shellop_text(args, "target");
         if (!target) return fail(target.error());
         s.emit(*event, args.value("payload", Json(nullptr)), *target);
         return Json(nullptr);
       }},
      {"window:get_all_windows",
       [](Shell& s, const Json&, const Invocation&) -> Result<Json> { return Json(s.window_labels()); }},
      {"window:title", shellop_window_query([](const WindowRecord& w) { return Json(w.title); })},
      {"window:is_visible", shellop_window_query([](const WindowRecord& w) { return Json(w.visible); })},
      {"window:is_focused", shellop_window_query([](const WindowRecord& w) { return Json(w.focused); })},
      {"window:is_minimized", shellop_window_query([](const WindowRecord& w) { return Json(w.minimized); })},
      {"window:is_maximized", shellop_window_query([](const WindowRecord& w) { return Json(w.maximized); })},
      {"window:is_fullscreen", shellop_window_query([](const WindowRecord& w) { return Json(w.fullscreen); })},
      {"window:scale_factor", shellop_window_query([](const WindowRecord& w) { return Json(w.scale); })},
      {"window:inner_size", shellop_window_query(shellop_size)},
      {"window:outer_size", shellop_window_query(shellop_size)},
      {"window:inner_position", shellop_window_query(shellop_position)},
      {"window:outer_position", shellop_window_query(shellop_position)},
      {"window:show", shellop_window_action(&Shell::show_window)},
      {"window:hide", shellop_window_action(&Shell::hide_window)},
      {"window:close", shellop_window_action(&Shell::close_window)},
      {"window:set_focus", shellop_window_action(&Shell::focus_window)},
      {"window:minimize", shellop_window_action(&Shell::minimize_window)},
      {"window:unminimize", shellop_window_action(&Shell::unminimize_window)},
      {"window:maximize", shellop_window_action(&Shell::maximize_window)},
      {"window:set_title",
       [](Shell& s, const Json& args, const Invocation& caller) -> Result<Json> {
         auto title = shellop_text(args, "title");
         if (!title) return fail(title.error());
         return shellop_done(s.set_window_title(shellop_target(args, caller), *title));
       }},
      {"window:set_theme",
       [](Shell& s, const Json& args, const Invocation& caller) -> Result<Json> {
         auto theme = shellop_text(args, "theme");
         if (!theme) return fail(theme.error());
         return shellop_done(s.set_theme(shellop_target(args, caller), *theme));
       }},
      {"window:set_size",
       [](Shell& s, const Json& args, const Invocation& caller) -> Result<Json> {
         // Both numbers are required before the window is touched: {"width": 800} alone fails on
         // `height` and leaves the size as it was.
         auto w = shellop_number(args, "width");
         if (!w) return fail(w.error());
         auto h = shellop_number(args, "height");
         if (!h) return fail(h.error());
         return shellop_done(s.set_window_size(shellop_target(args, caller), *w, *h));
       }},
      {"webview:get_all_webviews",
       [](Shell& s, const Json&, const Invocation&) -> Result<Json> { return Json(s.webview_labels()); }},
      {"webview:webview_close",
       [](Shell& s, const Json& args, const Invocation& caller) -> Result<Json> {
         // The default here is the caller's webview label, not its window label as in the window
         // operations.
         return shellop_done(s.close_webview(json_string_member(args, "label").value_or(caller.webview_label())));
       }},
      {"store:set",
       [](Shell& s, const Json& args, const Invocation&) -> Result<Json> {
         auto key = shellop_text(args, "key");
         if (!key) return fail(key.error());
         s.kv_set(*key, args.value("value", Json(nullptr)));
         return Json(nullptr);
       }},
      {"store:get",
       [](Shell& s, const Json& args, const Invocation&) -> Result<Json> {
         auto key = shellop_text(args, "key");
         if (!key) return fail(key.error());
         // A key that is absent and a key holding null look the same to the page.
         return s.kv_get(*key).value_or(Json(nullptr));
       }},
      {"store:delete",
       [](Shell& s, const Json& args, const Invocation&) -> Result<Json> {
         auto key = shellop_text(args, "key");
         if (!key) return fail(key.error());
         return Json(s.kv_delete(*key));
       }},
      {"window_state:filename",
       [](Shell& s, const Json&, const Invocation&) -> Result<Json> {
         // Only the last part of the path goes to the page, so "/data/state.json" is reported as
         // "state.json".
         return Json(s.window_state_path().filename().string());
       }},
      {"window_state:save_window_state",
       [](Shell& s, const Json&, const Invocation&) { return shellop_done(s.save_window_state()); }},
      // Present so that the authority, not a missing operation, is what keeps pages from them.
      {"process:exit",
       [](Shell& s, const Json& args, const Invocation&) -> Result<Json> {
         auto code = args.find("code");
         // Only an integer sets the exit code: 3 gives 3, while 2.5, "3" or no code at all gives
         // 0.
         s.request_exit(code != args.end() && code->is_number_integer() ? code->get<int>() : 0);
         return Json(nullptr);
       }},
      {"autostart:enable", [](Shell& s, const Json&, const Invocation&) { return shellop_done(s.autostart_enable()); }},
      {"autostart:disable",
       [](Shell& s, const Json&, const Invocation&) { return shellop_done(s.autostart_disable()); }},
      {"autostart:is_enabled",
       [](Shell& s, const Json&, const Invocation&) -> Result<Json> {
         auto on = s.autostart_is_enabled();
         // A failed query is passed on as an error, so it is not mistaken for autostart being off.
         if (!on) return fail(on.error());
         return Json(*on);
       }},
  };
  return kOps;
}

}  // namespace

// Replaces the check that invoke_builtin makes before every operation. An empty authority means
// each call is refused. A call that has already copied the old one finishes with it.
void Shell::set_operation_authority(OperationAuthority authority) {
  std::lock_guard<std::mutex> g(handler_mu_);
  authority_ = std::move(authority);
}

// Replaces the claimed origin with that of the page the shell has recorded for the label, when
// that page is foreign. Only the origin can change; the labels come back as the caller gave them.
// mu_ stays held throughout because the lookups return pointers into the shell's own records.
Invocation Shell::resolve_invocation(Invocation claimed) const {
  std::lock_guard<std::mutex> g(mu_);
  const std::string& label = claimed.webview_label();
  std::optional<std::string> shown;
  // A webview with this label is looked up first, and a window's own page counts only when no such
  // webview exists.
  if (const WebviewEntry* w = find_webview_locked(label)) {
    // A page whose address cannot be read is not taken for one of ours.
    shown = w->url_unreadable ? std::string("about:") : page_origin(w->record.url);
  } else if (const WindowRecord* w = find_locked(label)) {
    shown = page_origin(w->url);
  }
  // A foreign page stays foreign whatever is claimed; a claim of a foreign origin is kept as well.
  if (shown && !is_app_origin(*shown)) claimed.origin = *shown;
  return claimed;
}

// Runs one built-in operation for a page in a fixed order: settle the caller's origin, ask the
// authority, find the operation, record it, run it. The first step that fails ends the call with
// its error.
Result<Json> Shell::invoke_builtin(std::string_view operation, const Json& args, Invocation caller) {
  // This must come before the authority is asked, so that it judges the settled origin and not the
  // one the caller claimed.
  caller = resolve_invocation(std::move(caller));
  OperationAuthority authority;
  {
    std::lock_guard<std::mutex> g(handler_mu_);
    // Copied so that no lock is held while it runs. Holding handler_mu_ would deadlock an
    // authority that calls app_info, which takes the same mutex.
    authority = authority_;
  }
  // Without an authority nothing is allowed, so a shell that has not been set up refuses every
  // operation.
  if (!authority) return fail(fmt::format("{} not allowed: the shell has no grant", operation));
  // Asked before the name is looked up, so a refused caller gets the refusal whether or not such
  // an operation exists.
  if (auto st = authority(operation, caller); !st) return fail(st.error());
  const auto& ops = shell_operations();
  auto it = ops.find(operation);
  if (it == ops.end()) return fail(command_not_found_text(operation));
  // Recorded only once the operation is allowed and found, but before its arguments are checked,
  // so an entry here does not mean that it succeeded.
  record(fmt::format("builtin {} from {}", operation, caller.window));
  // The operations look up members by name, so null, an array or a bare value is replaced by an
  // empty object. Required arguments are then reported as missing and optional ones take their
  // defaults.
  return it->second(*this, args.is_object() ? args : Json::object(), caller);
}

void Shell::set_app_info(ShellAppInfo info) {
  std::lock_guard<std::mutex> g(handler_mu_);
  app_info_ = std::move(info);
}

// Returns a copy made under the lock, so the name, version and identifier in it come from the same
// set_app_info call.
ShellAppInfo Shell::app_info() const {
  std::lock_guard<std::mutex> g(handler_mu_);
  return app_info_;
}

// The pixels and both dimensions change under one lock, so code that reads them under mu_ cannot
// pair new pixels with an old size.
void Shell::set_default_window_icon(std::span<const uint8_t> rgba, uint32_t width, uint32_t height) {
  std::lock_guard<std::mutex> g(mu_);
  default_icon_ = rgba;
  default_icon_width_ = width;
  default_icon_height_ = height;
}

}  // namespace morvet::platform
