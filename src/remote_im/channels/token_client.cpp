// The credential-carrying remote IM client.
#include "remote_im/channels/token_client.hpp"
#include "agent_env/proxy.hpp"

#include <algorithm>

namespace morvet {

Result<std::shared_ptr<HttpFetcher>> im_token_http_client(std::chrono::milliseconds request_timeout) {
  HttpClientOptions options = im_http_client_options();
  options.total_timeout = request_timeout;
  options.connect_timeout = std::min<std::chrono::milliseconds>(request_timeout, kImRequestTimeout);
  options.plain_http_loopback_only = true;
  auto built = curl_client_factory()(options);
  if (!built) return fail(built.error());
  return std::shared_ptr<HttpFetcher>(std::move(*built));
}

}  // namespace morvet
