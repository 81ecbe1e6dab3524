// The HTTP client of every request that carries the membership token or a device secret.
#pragma once
#include <chrono>
#include <memory>
#include <string>

#include "core/result.hpp"
#include "net/http_fetcher.hpp"

namespace morvet {

// A proxy-aware client whose whole request is bounded by `total_timeout`. It speaks https, and plain
// http only to a loopback host (a development service on this machine): a request to any other plain
// http address, or a redirect there, is refused before it is contacted, so the credential never leaves
// in the clear.
Result<std::unique_ptr<HttpFetcher>> token_http_client(std::string user_agent, std::chrono::milliseconds total_timeout);

}  // namespace morvet
