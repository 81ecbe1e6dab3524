// The side browser's label and URL rules.
#include "side_browser/webview_rules.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/text_util.hpp"
#include "core/whatwg_url.hpp"

namespace morvet {

namespace {

constexpr size_t kMaxWebviewLabelBytes = 96;

bool label_char_ok(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '/' ||
         c == ':' || c == '_';
}

// WHATWG removes tabs and line breaks anywhere in the input.
std::string drop_tabs_and_newlines(std::string_view s) {
  std::string out;
  for (char c : s)
    if (c != '\t' && c != '\n' && c != '\r') out.push_back(c);
  return out;
}

}  // namespace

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
  auto allowed =
      std::find_if(std::begin(kAllowed), std::end(kAllowed), [&](std::string_view p) { return starts_with(lower, p); });
  if (allowed == std::end(kAllowed)) return fail("url scheme not allowed");
  std::string input = drop_tabs_and_newlines(t);
  const size_t colon = input.find(':');
  const std::string scheme = ascii_lower(std::string_view(input).substr(0, colon));
  if (scheme == "about" || scheme == "data") return opaque_url_href(scheme, std::string_view(input).substr(colon + 1));
  auto parsed = parse_whatwg_url(input);
  if (!parsed) return fail("bad url: " + parsed.error());
  return parsed->href();
}

}  // namespace morvet
