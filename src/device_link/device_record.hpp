// The device link record (cloud_device.json): the id and secret the membership service issued to this
// computer, its file, and the status view that never shows the secret.
#pragma once
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "core/json.hpp"
#include "core/result.hpp"

namespace morvet {

struct DeviceLink {
  std::string deviceId;
  std::string deviceSecret;
  std::string name;
  std::string linkedAt;
  std::optional<std::string> lastHeartbeatAt;
};

// <app home>/cloud_device.json.
std::filesystem::path device_link_path();

// The record, or nothing when the file is missing, unreadable, not one JSON object (a key twice, text
// after it), or lacks a required text. Never repairs or moves the file.
std::optional<DeviceLink> load_device_link();
// The whole file replaced atomically by a 0600 file, two-space pretty JSON in field order.
Status save_device_link(const DeviceLink& link);

Json device_link_json(const DeviceLink& link);

// What the commands report: sign-in and link state, the device's id, name and last heartbeat.
struct CloudDeviceStatus {
  bool signedIn = false;
  bool linked = false;
  std::optional<std::string> deviceId;
  std::optional<std::string> deviceName;
  std::optional<std::string> lastHeartbeatAt;
};

CloudDeviceStatus read_cloud_device_status();
Json cloud_device_status_json(const CloudDeviceStatus& status);

// Held by every step that may write or remove the record (sync, unlink), so two overlapping syncs never
// both register and rotate the secret, and an unlink is not undone by a sync that saves after it.
std::mutex& device_link_mutex();

}  // namespace morvet
