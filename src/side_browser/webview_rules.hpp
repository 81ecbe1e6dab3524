// The side browser's label and URL rules: which labels name its webviews and which URLs they may open.
#pragma once
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace morvet {

inline constexpr std::string_view kSideBrowserLabelPrefix = "resource-browser";

// Trimmed: 1 to 96 bytes of ASCII letters, digits, '-', '/', ':' and '_'.
Status validate_webview_label(std::string_view label);
bool has_side_browser_prefix(std::string_view label);
// The normalised text of an http, https, about, file or data URL.
Result<std::string> check_side_browser_url(std::string_view text);

}  // namespace morvet
