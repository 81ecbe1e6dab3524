// The side browser: labelled child webviews of the application's windows, their page-load events, the
// label and URL rules, and script evaluation in their pages.
#pragma once
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"
#include "platform/shell.hpp"

namespace morvet {

inline constexpr std::string_view kSideBrowserLabelPrefix = "resource-browser";
inline constexpr double kSideBrowserMinSize = 40;
inline constexpr size_t kSideBrowserScriptMaxBytes = 512000;
inline constexpr std::chrono::milliseconds kSideBrowserEvalTimeout{15000};
extern const char* const kSideBrowserSnapshotScript;

// Trimmed: 1 to 96 bytes of ASCII letters, digits, '-', '/', ':' and '_'.
Status validate_webview_label(std::string_view label);
bool has_side_browser_prefix(std::string_view label);
// The normalised text of an http, https, about, file or data URL.
Result<std::string> check_side_browser_url(std::string_view text);

struct SideBrowserOpen {
  std::string label;
  std::string url;
  std::string window_label;
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
};

// Opens a side-browser webview, or moves, resizes and if needed navigates the one with that label. A new
// one gets the download hook script and the title and download handlers.
Status open_side_browser_webview(const std::shared_ptr<platform::Shell>& shell, const SideBrowserOpen& open);
// Evaluates the download hook script for the trimmed label in its page, without waiting.
Status install_side_browser_download_hook(platform::Shell& shell, const std::string& label);
// One side-browser://page-load event to all webviews.
void emit_side_browser_page_load(platform::Shell& shell, platform::PageLoadPhase phase, const std::string& label,
                                 const std::string& url);

Status close_side_browser(platform::Shell& shell, const std::string& label);
// [{label, url|null}] of the side-browser webviews, by label in byte order.
Json list_side_browsers(platform::Shell& shell);
Status navigate_side_browser(platform::Shell& shell, const std::string& label, const std::string& url);
Status reload_side_browser(platform::Shell& shell, const std::string& label);
Result<std::string> side_browser_url(platform::Shell& shell, const std::string& label);

// The JSON text of the script's value in the page ("" when it has none), waiting at most `wait`.
Result<std::string> eval_side_browser_script(platform::Shell& shell, const std::string& label, const std::string& script,
                                             std::chrono::milliseconds wait = kSideBrowserEvalTimeout);

}  // namespace morvet
