// What a channel's connection test works with, shared by the offline checks and the live probes: the
// answer, the option map and its look-ups, and how the probes reach the platforms.
#pragma once
#include <chrono>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>

#include "agent_env/proxy.hpp"
#include "core/json.hpp"
#include "net/http_fetcher.hpp"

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

// The value of the first key of `keys` whose value is not empty, or the empty text.
std::string first_nonempty_option(const OptionMap& map, std::initializer_list<std::string_view> keys);
// The key is in the map, whatever its value.
bool has_option_key(const OptionMap& map, std::string_view key);

// How the live probes reach the platforms; tests hand in their own clients and a shorter limit.
struct ProbeNetwork {
  HttpClientFactory clients = curl_client_factory();
  // A platform that never answers must not hold the test open: every probe request ends by this limit.
  std::chrono::milliseconds request_timeout{20000};
};

}  // namespace morvet
