// The connection test of a channel instance: its option map, the offline checks by kind and the entry
// point that hands six kinds on to their live probes.
#pragma once
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"
#include "remote_im/connection_test.hpp"
#include "remote_im/state.hpp"

namespace morvet {

// The secrets as they are, then every option key the secrets do not hold: booleans as "true"/"false",
// signed 64-bit integers in decimal, strings trimmed when something is left; nothing else.
OptionMap merge_option_values(const SecretFields& secrets, const Json& options);
// The same for a stored instance: its secrets and the options of the first instance with that id.
OptionMap merge_instance_options(std::string_view instance_id);

ConnectionTestResult check_wecom_options(const OptionMap& map);
ConnectionTestResult check_weixin_options(const OptionMap& map);
ConnectionTestResult check_line_options(const OptionMap& map);
ConnectionTestResult check_qq_onebot_options(const OptionMap& map);
ConnectionTestResult check_matrix_options(const OptionMap& map);
ConnectionTestResult check_weibo_options(const OptionMap& map);

// Judges the stored instance by `channel` (compared exactly). Fails only when a probe cannot build its
// HTTP client; a bad configuration is `ok` false with a message code.
Result<ConnectionTestResult> validate_instance(std::string_view channel, std::string_view instance_id,
                                               const ProbeNetwork& net = {});

}  // namespace morvet
