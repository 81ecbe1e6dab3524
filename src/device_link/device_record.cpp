// The device link record, its file and the status view.
#include "device_link/device_record.hpp"

#include "account/membership.hpp"
#include "core/secret_mask.hpp"
#include "core/file_io.hpp"
#include "core/json_members.hpp"
#include "core/json_strict.hpp"
#include "core/paths.hpp"

namespace morvet {

// Stores this computer's link as one JSON file and derives from it a status view without the
// secret. Loading and saving both pass the secret to hold_secret_values, before the record is
// returned or written. Neither takes device_link_mutex, so a caller that changes the record must
// hold it across its load and save. The status is put together on each call and nothing is cached
// here.
std::filesystem::path device_link_path() { return app_home_dir() / "cloud_device.json"; }

std::optional<DeviceLink> load_device_link() {
  auto text = read_whole_file(device_link_path(), kSettingsFileCap);
  if (!text) return std::nullopt;
  auto doc = parse_json_strict(*text);
  if (!doc || !doc->is_object()) return std::nullopt;
  DeviceLink link;
  // Each key is paired with the field it fills. One missing or non-string value rejects the
  // record, so no caller sees a half-filled link.
  for (auto [key, slot] : {std::pair{"deviceId", &link.deviceId}, std::pair{"deviceSecret", &link.deviceSecret},
                           std::pair{"name", &link.name}, std::pair{"linkedAt", &link.linkedAt}}) {
    auto v = json_string_member(*doc, key);
    if (!v) return std::nullopt;
    *slot = std::move(*v);
  }
  // Absent and null both mean no heartbeat yet; any other non-string, such as a number, rejects
  // the whole record.
  if (auto it = doc->find("lastHeartbeatAt"); it != doc->end() && !it->is_null()) {
    if (!it->is_string()) return std::nullopt;
    link.lastHeartbeatAt = it->get<std::string>();
  }
  hold_secret_values("device-link", {link.deviceSecret});
  return link;
}

// Contains the secret, so it is for the file; cloud_device_status_json is the form for display.
Json device_link_json(const DeviceLink& link) {
  Json j = Json::object();
  j["deviceId"] = link.deviceId;
  j["deviceSecret"] = link.deviceSecret;
  j["name"] = link.name;
  j["linkedAt"] = link.linkedAt;
  j["lastHeartbeatAt"] = json_or_null(link.lastHeartbeatAt);
  return j;
}

Status save_device_link(const DeviceLink& link) {
  hold_secret_values("device-link", {link.deviceSecret});
  (void)ensure_app_home();
  std::string text;
  try {
    // dump throws on a string that is not valid UTF-8. Catching it here returns a failure while
    // the old file is still untouched.
    text = device_link_json(link).dump(2);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  // The private writer creates the folder, writes a 0600 temporary file and renames it over the old
  // one, so the secret is never readable by others, not even for a moment.
  return write_private_file(device_link_path(), text);
}

CloudDeviceStatus read_cloud_device_status() {
  CloudDeviceStatus s;
  s.signedIn = load_membership_session().has_value();
  // An unusable file reads the same as no file: linked stays false and the device fields stay
  // empty.
  if (auto link = load_device_link()) {
    s.linked = true;
    s.deviceId = link->deviceId;
    s.deviceName = link->name;
    s.lastHeartbeatAt = link->lastHeartbeatAt;
  }
  return s;
}

Json cloud_device_status_json(const CloudDeviceStatus& status) {
  Json j = Json::object();
  j["signedIn"] = status.signedIn;
  j["linked"] = status.linked;
  j["deviceId"] = json_or_null(status.deviceId);
  j["deviceName"] = json_or_null(status.deviceName);
  j["lastHeartbeatAt"] = json_or_null(status.lastHeartbeatAt);
  return j;
}

std::mutex& device_link_mutex() {
  static std::mutex mu;
  return mu;
}

}  // namespace morvet
