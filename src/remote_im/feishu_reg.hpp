// Feishu and Lark app registration by device code: the client asks for a code and a link, the user
// approves on the platform, polls hand back the new app's id and secret.
#pragma once
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "remote_im/registration.hpp"

namespace morvet {

using FormPairs = std::vector<std::pair<std::string, std::string>>;

// One step: a form POST with `action` first; the answer's JSON whatever the HTTP status.
Result<Json> feishu_registration_post(const std::string& base, std::string_view action, const FormPairs& pairs,
                                      const ScanNetwork& net);
// `kind` is "feishu" or "lark".
Result<ScanBeginResult> feishu_registration_begin(std::string_view kind, const ScanNetwork& net);
// Starts at the kind's accounts service and follows a Lark tenant to Lark's, within two requests.
Result<ScanPollResult> feishu_registration_poll(std::string_view kind, std::string_view device_code,
                                                const ScanNetwork& net);

}  // namespace morvet
