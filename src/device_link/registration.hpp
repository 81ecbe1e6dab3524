// Registering this computer as a device of the membership account, which issues its id and secret.
#pragma once
#include "account/membership.hpp"
#include "core/result.hpp"
#include "device_link/device_record.hpp"

namespace morvet {

// POSTs the device (its stored id, when there is a record), retries once without the id when the
// service reports the id taken, and saves the new record. Errors are plain texts: "signed_out",
// "device register HTTP {status}: {first 200 characters}", the transport's text, ... A failure leaves
// the stored record as it was.
Result<DeviceLink> register_device(const MembershipSession& session, bool rotate_secret);

}  // namespace morvet
