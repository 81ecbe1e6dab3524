// The texts of the invocation interface.
#include "platform/invoke.hpp"

#include <fmt/format.h>

namespace morvet {

namespace {

// Where origin text "scheme://host[:port]" names the application's own front-end.
bool is_app_origin(std::string_view origin) {
  if (origin.empty()) return true;  // the bridge fills in the application's origin when none is given
  if (origin.back() == '/') origin.remove_suffix(1);
  return origin == kAppOrigin;
}

}  // namespace

std::string command_not_found_text(std::string_view name) { return fmt::format("Command {} not found", name); }
std::string not_allowed_text(std::string_view name) { return fmt::format("Command {} not allowed by ACL", name); }

Status check_invocation_origin(std::string_view command, std::string_view origin) {
  if (is_app_origin(origin)) return {};
  return fail(not_allowed_text(command));
}

}  // namespace morvet
