// The HTTP client and the headers of the device link's requests.
#include "device_link/device_client.hpp"

#include <fmt/format.h>

#include <chrono>

#include "account/token_client.hpp"
#include "app_config/service_hosts.hpp"

namespace morvet {

Result<std::unique_ptr<HttpFetcher>> cloud_device_http_client() {
  return token_http_client(fmt::format("MorvetGUI/{} (desktop; cloud-device)", kMorvetGuiVersion),
                           std::chrono::seconds(30));
}

HttpHeaders device_request_headers(const DeviceLink& link) {
  return {{"Content-Type", "application/json"},
          {"X-Tavo-Device-Id", link.deviceId},
          {"X-Tavo-Device-Secret", link.deviceSecret}};
}

}  // namespace morvet
