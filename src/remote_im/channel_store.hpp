// The channel instances of remote/channels.json and the writers of it and of remote/channel-secrets.json.
#pragma once
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "remote_im/remote_files.hpp"

namespace morvet {

// One configured bot or app on one chat platform, as channels.json stores it (secrets live elsewhere).
struct ChannelInstanceDto {
  std::string id;
  std::string channel;
  std::string name;
  bool enabled = false;
  bool hasCredentials = false;
  Json options;
  Json acl;
  Json projectScope;
  std::string presenter;
  std::string status;
  std::optional<std::string> lastError;
};
// All eleven keys in the stored order; nested objects with their keys sorted, `lastError` null when none.
void to_json(Json& j, const ChannelInstanceDto& d);
// Every key but `lastError` required with its exact JSON type; unknown keys ignored.
Result<ChannelInstanceDto> parse_channel_instance(const Json& j);

// The content of channels.json, in the order the instances were first saved.
struct ChannelsFile {
  std::vector<ChannelInstanceDto> instances;
};

// The whole text as one ChannelsFile; a repeated key, a missing key or a wrong type fails it all.
Result<ChannelsFile> parse_channels_file(std::string_view text);
// Two-space indentation, no final newline.
Result<std::string> serialize_channels_file(const ChannelsFile& file);

// Never fails: a missing, unreadable or invalid file gives no instances; an invalid one is moved aside so
// that the next save does not destroy it.
ChannelsFile load_channels_file();
// Writes channels.json (mode 0600); "serialize channels: {}" or "write channels: {}".
Status save_channels_file(const ChannelsFile& file);
// Read-modify-write of channels.json under one lock; an invalid current file is moved aside first.
Status update_channels_file(const std::function<void(ChannelsFile&)>& edit);
// Writes channel-secrets.json (mode 0600); "serialize secrets: {}" or "write secrets: {}".
Status save_channel_secrets(const ChannelSecrets& secrets);
// Read-modify-write of channel-secrets.json under one lock; an invalid current file is moved aside first.
Status update_channel_secrets(const std::function<void(ChannelSecrets&)>& edit);

// An instance whose "enabled" and "hasCredentials" are both true.
bool channel_instance_ready(const ChannelInstanceDto& instance);
// True when at least one instance is ready.
bool any_channel_ready();

// Ids are file keys and path components: 1 to 64 of [A-Za-z0-9._-], not "." or "..".
bool valid_instance_id(std::string_view id);

}  // namespace morvet
