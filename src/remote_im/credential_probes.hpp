// The live credential probes: one cheap authenticated request to the platform (two for Feishu when the
// first host fails), turned into a connection test result.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "remote_im/connection_test.hpp"

namespace morvet {

// The options every probe client is built with: no user agent, the network's limit per request.
HttpClientOptions probe_client_options(const ProbeNetwork& net);

// Each fails only when its client cannot be built; every platform or network failure is `ok` false.
Result<ConnectionTestResult> probe_telegram(const OptionMap& map, const ProbeNetwork& net);
Result<ConnectionTestResult> probe_slack(const OptionMap& map, const ProbeNetwork& net);
Result<ConnectionTestResult> probe_discord(const OptionMap& map, const ProbeNetwork& net);
Result<ConnectionTestResult> probe_feishu(const OptionMap& map, const Json& stored_options, std::string_view kind,
                                          const ProbeNetwork& net);
Result<ConnectionTestResult> probe_qqbot(const OptionMap& map, const ProbeNetwork& net);

// The bases the Feishu probe tries, in order and without trailing slashes: the chosen host, and Lark's
// only when the user chose no host of their own (a secret never goes to a host the user did not pick).
std::vector<std::string> feishu_probe_bases(std::string_view kind, const Json& stored_options);

}  // namespace morvet
