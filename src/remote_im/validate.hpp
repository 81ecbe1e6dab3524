// The connection test of a channel instance: its option map, the offline checks by kind and the entry
// point that hands six kinds on to their live probes.
#pragma once
#include <chrono>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"
#include "net/http_fetcher.hpp"
#include "agent_env/proxy.hpp"
#include "remote_im/state.hpp"

namespace morvet {

// The answer the front-end turns into text: a flag and a short message code.
struct ConnectionTestResult {
  bool ok = false;
  std::string message;
  bool mock = false;
};
void to_json(Json& j, const ConnectionTestResult& r);

// Setting name -> value text: the instance's secrets, then its plain options.
using OptionMap = std::map<std::string, std::string, std::less<>>;

// The secrets as they are, then every option key the secrets do not hold: booleans as "true"/"false",
// signed 64-bit integers in decimal, strings trimmed when something is left; nothing else.
OptionMap merge_option_values(const SecretFields& secrets, const Json& options);
// The same for a stored instance: its secrets and the options of the first instance with that id.
OptionMap merge_instance_options(std::string_view instance_id);

// The value of the first key of `keys` whose value is not empty, or the empty text.
std::string first_nonempty_option(const OptionMap& map, std::initializer_list<std::string_view> keys);
// The key is in the map, whatever its value.
bool has_option_key(const OptionMap& map, std::string_view key);

ConnectionTestResult check_wecom_options(const OptionMap& map);
ConnectionTestResult check_weixin_options(const OptionMap& map);
ConnectionTestResult check_line_options(const OptionMap& map);
ConnectionTestResult check_qq_onebot_options(const OptionMap& map);
ConnectionTestResult check_matrix_options(const OptionMap& map);
ConnectionTestResult check_weibo_options(const OptionMap& map);

// How the live probes reach the platforms; tests hand in their own clients and a shorter limit.
struct ProbeNetwork {
  HttpClientFactory clients = curl_client_factory();
  // A platform that never answers must not hold the test open: every probe request ends by this limit.
  std::chrono::milliseconds request_timeout{20000};
};

// Judges the stored instance by `channel` (compared exactly). Fails only when a probe cannot build its
// HTTP client; a bad configuration is `ok` false with a message code.
Result<ConnectionTestResult> validate_instance(std::string_view channel, std::string_view instance_id,
                                               const ProbeNetwork& net = {});

}  // namespace morvet
