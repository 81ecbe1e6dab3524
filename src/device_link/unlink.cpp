// Removing the device link.
#include "device_link/unlink.hpp"

#include <mutex>
#include <system_error>

#include "account/membership.hpp"
#include "app_config/service_hosts.hpp"
#include "core/form_decode.hpp"
#include "device_link/device_client.hpp"

namespace morvet {

Result<CloudDeviceStatus> unlink_cloud_device() {
  // A sync running now would save the record again after it was removed.
  std::lock_guard<std::mutex> serial(device_link_mutex());
  const auto session = load_membership_session();
  const auto link = load_device_link();
  if (session && link) {
    auto client = cloud_device_http_client();
    if (!client) return fail(client.error());
    // Whatever the service answers, the local record goes: the user asked to forget this computer.
    (void)(*client)->del(membership_api_base() + kDevicesPath + "?id=" + percent_encode_component(link->deviceId),
                         {{"Authorization", "Bearer " + session->sessionToken}});
  }
  std::error_code ec;
  std::filesystem::remove(device_link_path(), ec);
  return read_cloud_device_status();
}

}  // namespace morvet
