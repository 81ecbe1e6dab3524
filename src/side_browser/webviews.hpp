// The side browser: labelled child webviews of the application's windows and their page-load events.
#pragma once
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"
#include "platform/shell.hpp"
#include "side_browser/webview_rules.hpp"

namespace morvet {

inline constexpr double kSideBrowserMinSize = 40;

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

}  // namespace morvet
