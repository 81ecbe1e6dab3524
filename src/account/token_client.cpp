// The HTTP client of every request that carries the membership token or a device secret.
#include "account/token_client.hpp"
#include "agent_env/proxy.hpp"

#include <utility>

namespace morvet {

Result<std::unique_ptr<HttpFetcher>> token_http_client(std::string user_agent, std::chrono::milliseconds total_timeout) {
  HttpClientOptions o;
  o.user_agent = std::move(user_agent);
  o.total_timeout = total_timeout;
  o.connect_timeout = total_timeout;  // no limit of its own: the total one counts
  o.protocols = "http,https";         // a development base may be plain http ...
  o.plain_http_loopback_only = true;  // ... on this machine only
  return curl_client_factory()(o);
}

}  // namespace morvet
