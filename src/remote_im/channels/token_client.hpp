// The HTTP client of the channels whose requests carry a bot token or an app secret.
#pragma once
#include <chrono>
#include <memory>

#include "core/result.hpp"
#include "net/http_fetcher.hpp"
#include "remote_im/channels/http_calls.hpp"

namespace morvet {

// The remote IM client (proxy, user agent) with its own time limit per request, that speaks plain
// http only to loopback hosts, so a configured http:// address never carries the credential in clear.
Result<std::shared_ptr<HttpFetcher>> im_token_http_client(std::chrono::milliseconds request_timeout = kImRequestTimeout);

}  // namespace morvet
