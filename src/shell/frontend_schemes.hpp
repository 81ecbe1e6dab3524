// The application's own page scheme, serving the embedded front-end under its content security
// policy, and the asset scheme, serving local files within the asset scope.
#pragma once
#include <string_view>

#include "app_config/asset_table.hpp"
#include "app_config/security_policy.hpp"
#include "platform/shell.hpp"

namespace morvet {

// The front-end file the URI names ("/" is "/index.html"); a page carries the policy completed with
// its script digests. 404 for a key the table does not hold.
platform::UriResponse frontend_page_response(const EmbeddedAssetTable& table, std::string_view csp,
                                             std::string_view uri);

// The file whose percent-encoded absolute path the URI carries: 403 with no content (and an error log
// line) outside the scope, 404 for an allowed path without a file.
platform::UriResponse asset_file_response(const AssetScope& scope, std::string_view uri);

}  // namespace morvet
