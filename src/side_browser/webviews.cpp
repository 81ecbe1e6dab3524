// Side-browser webviews through the shell's registry and their page-load events.
#include "side_browser/webviews.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <memory>

#include "core/logging.hpp"
#include "core/text_util.hpp"
#include "side_browser/downloads.hpp"
#include "side_browser/hook_script.hpp"
#include "side_browser/sbdl_protocol.hpp"
#include "side_browser/webview_rules.hpp"

namespace morvet {

namespace {

constexpr const char* kSideBrowserTarget = "morvet_gui_lib::side_browser_host";

std::string fmt_point(double v) { return fmt::format("{}", v); }

void side_browser_page_loaded(platform::Shell* shell, const std::string& held_label, const std::string& hook_script,
                              const std::string& label, const std::string& url, platform::PageLoadPhase phase) {
  const std::string& name = label.empty() ? held_label : label;
  emit_side_browser_page_load(*shell, phase, name, url);
  if (phase == platform::PageLoadPhase::Finished && !hook_script.empty()) (void)shell->eval_webview(name, hook_script);
}

}  // namespace

void emit_side_browser_page_load(platform::Shell& shell, platform::PageLoadPhase phase, const std::string& label,
                                 const std::string& url) {
  Json payload = Json::object();
  payload["phase"] = phase == platform::PageLoadPhase::Started ? "started" : "finished";
  payload["label"] = label;
  payload["url"] = url;
  shell.emit("side-browser://page-load", payload);
}

Status open_side_browser_webview(const std::shared_ptr<platform::Shell>& shell_ptr, const SideBrowserOpen& o) {
  platform::Shell& shell = *shell_ptr;
  if (auto st = validate_webview_label(o.label); !st) return st;
  if (!has_side_browser_prefix(o.label)) return fail("side browser label must start with resource-browser");
  auto url = check_side_browser_url(o.url);
  if (!url) return fail(url.error());
  const std::string window(trim_unicode(o.window_label));
  if (window.empty()) return fail("window_label empty");
  const double width = std::max(o.width, kSideBrowserMinSize);
  const double height = std::max(o.height, kSideBrowserMinSize);
  if (!shell.has_window(window)) return fail("window not found: " + window);

  if (shell.has_webview(o.label)) {
    log_emit(LogLevel::Info, kSideBrowserTarget, "reusing existing side browser webview",
             {{"webview_label", o.label}, {"window", window}, {"url", *url}});
    if (auto st = shell.set_webview_position(o.label, o.x, o.y); !st)
      return fail("reuse side browser position: " + st.error());
    if (auto st = shell.set_webview_size(o.label, width, height); !st)
      return fail("reuse side browser size: " + st.error());
    auto current = shell.webview_url(o.label);
    if (!current || *current != *url) {
      emit_side_browser_page_load(shell, platform::PageLoadPhase::Started, o.label, o.url);
      if (auto st = shell.navigate_webview(o.label, *url); !st)
        return fail("reuse side browser navigate: " + st.error());
    }
    log_emit(LogLevel::Info, kSideBrowserTarget, "existing side browser webview ready", {{"webview_label", o.label}});
    return {};
  }

  const std::string hook_script = download_hook_script(o.label);
  emit_side_browser_page_load(shell, platform::PageLoadPhase::Started, o.label, o.url);
  platform::WebviewConfig c;
  c.label = o.label;
  c.window = window;
  c.url = *url;
  c.x = o.x;
  c.y = o.y;
  c.width = width;
  c.height = height;
  if (!hook_script.empty()) c.init_scripts.push_back(hook_script);
  c.on_page_load = [shell = &shell, held = o.label, hook_script](const std::string& label, const std::string& page,
                                                                  platform::PageLoadPhase phase) {
    side_browser_page_loaded(shell, held, hook_script, label, page, phase);
  };
  // The handlers live in the shell's own webview record: they hold the shell weakly.
  std::weak_ptr<platform::Shell> weak = shell_ptr;
  c.on_title_change = [weak, held = o.label](const std::string& label, const std::string& title) {
    if (auto s = weak.lock()) handle_title_marker(s, held, label, title);
  };
  c.on_download = [weak, held = o.label](const std::string& label, platform::NativeDownload& d) {
    auto s = weak.lock();
    return s ? save_side_browser_download(*s, label.empty() ? held : label, d) : true;
  };
  log_emit(LogLevel::Info, kSideBrowserTarget, "creating side browser child webview",
           {{"webview_label", o.label}, {"window", window}, {"url", *url}, {"x", fmt_point(o.x)},
            {"y", fmt_point(o.y)}, {"width", fmt_point(width)}, {"height", fmt_point(height)}});
  if (auto st = shell.create_webview(std::move(c)); !st) return fail("side browser create: " + st.error());
  log_emit(LogLevel::Info, kSideBrowserTarget, "side browser webview created",
           {{"webview_label", o.label}, {"window", window}, {"url", *url}});
  return {};
}

Status close_side_browser(platform::Shell& shell, const std::string& label) {
  if (auto st = validate_webview_label(label); !st) return st;
  if (!has_side_browser_prefix(label)) return fail("side browser label must start with resource-browser");
  if (!shell.has_webview(label)) return {};
  if (auto st = shell.close_webview(label); !st) return fail("side browser close: " + st.error());
  return {};
}

Json list_side_browsers(platform::Shell& shell) {
  std::vector<std::string> labels;
  for (auto& l : shell.webview_labels())
    if (has_side_browser_prefix(l)) labels.push_back(l);
  std::sort(labels.begin(), labels.end());
  Json out = Json::array();
  for (auto& l : labels) {
    auto url = shell.webview_url(l);
    Json e = Json::object();
    e["label"] = l;
    e["url"] = url ? Json(*url) : Json(nullptr);
    out.push_back(std::move(e));
  }
  return out;
}

Status navigate_side_browser(platform::Shell& shell, const std::string& label, const std::string& url) {
  auto parsed = check_side_browser_url(url);
  if (!parsed) return fail(parsed.error());
  if (auto st = validate_webview_label(label); !st) return st;
  if (!shell.has_webview(label)) return fail("side browser webview not found: " + label);
  emit_side_browser_page_load(shell, platform::PageLoadPhase::Started, label, url);
  if (auto st = shell.navigate_webview(label, *parsed); !st) return fail("navigate: " + st.error());
  return {};
}

Status reload_side_browser(platform::Shell& shell, const std::string& label) {
  if (auto st = validate_webview_label(label); !st) return st;
  if (!shell.has_webview(label)) return fail("side browser webview not found: " + label);
  emit_side_browser_page_load(shell, platform::PageLoadPhase::Started, label, shell.webview_url(label).value_or(""));
  if (auto st = shell.reload_webview(label); !st) return fail("reload: " + st.error());
  return {};
}

Result<std::string> side_browser_url(platform::Shell& shell, const std::string& label) {
  if (auto st = validate_webview_label(label); !st) return fail(st.error());
  if (!shell.has_webview(label)) return fail("side browser webview not found: " + label);
  auto url = shell.webview_url(label);
  if (!url) return fail("url: " + url.error());
  return *url;
}

Status install_side_browser_download_hook(platform::Shell& shell, const std::string& label) {
  const std::string trimmed(trim_unicode(label));
  if (trimmed.empty()) return fail("label empty");
  if (!shell.has_webview(trimmed)) return fail("side browser webview not found: " + trimmed);
  if (auto st = shell.eval_webview(trimmed, download_hook_script(trimmed)); !st)
    return fail("install download polyfill: " + st.error());
  log_emit(LogLevel::Debug, kSideBrowserTarget, "download polyfill eval scheduled", {{"label", trimmed}});
  return {};
}

}  // namespace morvet
