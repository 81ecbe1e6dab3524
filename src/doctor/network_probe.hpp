// The network probe of the doctor view: one GET to each of the maker's API endpoints through the proxy
// the workbench would use, with the proxy decision in force.
#pragma once
#include <optional>
#include <string>

#include "agent_env/proxy.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "net/http_fetcher.hpp"

namespace morvet {

// {allOk, targets: [{key, url, ok, status | error, millis}], effective: {decision, source, url}}, keys
// sorted. Only a client that cannot be built fails.
Result<SortedJson> run_network_probe(const HttpClientFactory& factory = curl_client_factory());

}  // namespace morvet
