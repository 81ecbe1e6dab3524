// The texts of the invocation interface and the origin checks.
#include "platform/invoke.hpp"

#include <fmt/format.h>

#include "core/json_strict.hpp"

namespace morvet {

bool is_app_origin(std::string_view origin) {
  if (origin.empty()) return true;
  if (origin.back() == '/') origin.remove_suffix(1);
  return origin == kAppOrigin;
}

namespace {

// The address as a browser reads it: leading spaces and control characters dropped, tabs and line
// ends removed wherever they stand.
std::string browser_read_url(std::string_view url) {
  size_t start = 0;
  while (start < url.size() && static_cast<unsigned char>(url[start]) <= 0x20) ++start;
  std::string out;
  for (char c : url.substr(start)) {
    if (c != '\t' && c != '\n' && c != '\r') out.push_back(c);
  }
  return out;
}

}  // namespace

std::string page_origin(std::string_view raw) {
  const std::string url = browser_read_url(raw);
  const size_t scheme = url.find("://");
  if (scheme == std::string::npos) {
    // "//host/x" (a backslash counts as a slash) names another host: no page of ours.
    if (url.size() >= 2 && (url[0] == '/' || url[0] == '\\') && (url[1] == '/' || url[1] == '\\')) {
      return url.substr(0, url.find_first_of("/\\?#", 2));
    }
    // "about:blank", "data:…" and the like are no page of ours.
    const size_t colon = url.find(':');
    const size_t first_separator = url.find_first_of("/?#");
    if (colon != std::string::npos && colon < first_separator) return url.substr(0, colon + 1);
    return std::string(kAppOrigin);
  }
  const size_t end = url.find_first_of("/?#", scheme + 3);
  return url.substr(0, end);
}

void InvokeReply::raw(RawJsonReply r) const {
  if (raw_) {
    raw_(std::move(r));
    return;
  }
  // The text may be copied from a file (a journal): it is parsed as any outside text is.
  json_(parse_json(r.text));
}

std::string command_not_found_text(std::string_view name) { return fmt::format("Command {} not found", name); }
std::string not_allowed_text(std::string_view name) { return fmt::format("Command {} not allowed by ACL", name); }

Status check_invocation_origin(std::string_view command, std::string_view origin) {
  if (is_app_origin(origin)) return {};
  return fail(not_allowed_text(command));
}

}  // namespace morvet
