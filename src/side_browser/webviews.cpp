// Side-browser webviews through the shell's registry, their page-load events, and script evaluation.
#include "side_browser/webviews.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <future>
#include <memory>

#include "core/logging.hpp"
#include "core/text_util.hpp"
#include "core/whatwg_url.hpp"
#include "side_browser/downloads.hpp"
#include "side_browser/hook_script.hpp"
#include "side_browser/sbdl_protocol.hpp"

namespace morvet {

namespace {

constexpr const char* kSideBrowserTarget = "morvet_gui_lib::side_browser_host";
constexpr size_t kMaxWebviewLabelBytes = 96;

bool label_char_ok(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '/' ||
         c == ':' || c == '_';
}

std::string fmt_point(double v) { return fmt::format("{}", v); }

// WHATWG removes tabs and line breaks anywhere in the input.
std::string drop_tabs_and_newlines(std::string_view s) {
  std::string out;
  for (char c : s)
    if (c != '\t' && c != '\n' && c != '\r') out.push_back(c);
  return out;
}

void side_browser_page_loaded(platform::Shell* shell, const std::string& held_label, const std::string& hook_script,
                              const std::string& label, const std::string& url, platform::PageLoadPhase phase) {
  const std::string& name = label.empty() ? held_label : label;
  emit_side_browser_page_load(*shell, phase, name, url);
  if (phase == platform::PageLoadPhase::Finished && !hook_script.empty()) (void)shell->eval_webview(name, hook_script);
}

}  // namespace

const char* const kSideBrowserSnapshotScript =
    "(function(){try{return JSON.stringify({title:document.title||\"\",href:location.href||\"\","
    "readyState:document.readyState||\"\",text:((document.body&&document.body.innerText)||\"\").slice(0,8000)});}"
    "catch(e){return JSON.stringify({error:String(e)});}})()";

Status validate_webview_label(std::string_view label) {
  std::string_view t = trim_unicode(label);
  if (t.empty() || t.size() > kMaxWebviewLabelBytes) return fail("invalid webview label");
  if (!std::all_of(t.begin(), t.end(), label_char_ok)) return fail("invalid webview label chars");
  return {};
}

bool has_side_browser_prefix(std::string_view label) { return starts_with(label, kSideBrowserLabelPrefix); }

Result<std::string> check_side_browser_url(std::string_view text) {
  std::string_view t = trim_unicode(text);
  if (t.empty()) return fail("url empty");
  const std::string lower = ascii_lower(t);
  static constexpr std::string_view kAllowed[] = {"http://", "https://", "about:", "file://", "data:"};
  auto allowed = std::find_if(std::begin(kAllowed), std::end(kAllowed), [&](std::string_view p) { return starts_with(lower, p); });
  if (allowed == std::end(kAllowed)) return fail("url scheme not allowed");
  std::string input = drop_tabs_and_newlines(t);
  const size_t colon = input.find(':');
  const std::string scheme = ascii_lower(std::string_view(input).substr(0, colon));
  if (scheme == "about" || scheme == "data") {
    // An opaque path: kept as written, control characters escaped.
    std::string out = scheme + ":";
    for (unsigned char c : std::string_view(input).substr(colon + 1)) {
      if (c < 0x20 || c == 0x7F) out += fmt::format("%{:02X}", c);
      else out.push_back(static_cast<char>(c));
    }
    return out;
  }
  auto parsed = parse_whatwg_url(input);
  if (!parsed) return fail("bad url: " + parsed.error());
  return parsed->href();
}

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

Result<std::string> eval_side_browser_script(platform::Shell& shell, const std::string& label, const std::string& script,
                                             std::chrono::milliseconds wait) {
  if (auto st = validate_webview_label(label); !st) return fail(st.error());
  if (trim_unicode(script).empty()) return fail("script empty");
  if (script.size() > kSideBrowserScriptMaxBytes) return fail("script too large");
  if (!shell.has_webview(label)) return fail("side browser webview not found: " + label);
  // The callback alone owns the promise: dropping it unanswered breaks the promise and ends the wait.
  auto promise = std::make_shared<std::promise<std::string>>();
  std::future<std::string> answer = promise->get_future();
  platform::ScriptResponder callback = [p = std::move(promise)](std::string result) {
    try {
      p->set_value(std::move(result));
    } catch (const std::future_error&) {
      // A second answer is dropped.
    }
  };
  if (auto st = shell.eval_webview(label, script, std::move(callback)); !st) return fail("eval: " + st.error());
  if (answer.wait_for(wait) != std::future_status::ready) return fail("eval timeout");
  try {
    return answer.get();
  } catch (const std::future_error&) {
    return fail("eval timeout");
  }
}

}  // namespace morvet
