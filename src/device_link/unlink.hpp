// Removing the device link: the service is asked to forget the device, the local record goes anyway.
#pragma once
#include "core/result.hpp"
#include "device_link/device_record.hpp"

namespace morvet {

// With a session and a record, DELETEs the device (outcome ignored); then removes cloud_device.json
// and returns the status read afterwards. Fails only when the client cannot be built (the file stays).
Result<CloudDeviceStatus> unlink_cloud_device();

}  // namespace morvet
