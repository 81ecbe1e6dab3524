// The HTTP client and the headers of the device link's requests.
#pragma once
#include <memory>

#include "core/result.hpp"
#include "device_link/device_record.hpp"
#include "net/http_fetcher.hpp"

namespace morvet {

// A new client per request: proxy-aware, 30 seconds for each whole request, the cloud-device user
// agent, and the token transport rule (https, or plain http to loopback only).
Result<std::unique_ptr<HttpFetcher>> cloud_device_http_client();

// The JSON content type and the device's id and secret headers, as every sync request carries them.
HttpHeaders device_request_headers(const DeviceLink& link);

}  // namespace morvet
