// The remote IM folder of the application home and the channel secrets it keeps: their shape, their
// reading and their masking.
#pragma once
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

namespace morvet {

// The remote IM folder "remote" of the application home, created with its "logs" folder when missing.
std::filesystem::path remote_im_dir();

// Instance id -> (secret field name -> value), as remote/channel-secrets.json holds them.
using SecretFields = std::map<std::string, std::string>;
using ChannelSecrets = std::map<std::string, SecretFields>;
// The whole file, read afresh; empty when it is missing or anything in it is not an object of strings.
ChannelSecrets load_channel_secrets();
// Notes every channel secret for the masker, so no log line shows one.
void hold_channel_secrets(const ChannelSecrets& secrets);
// The secrets of one instance (the id matched exactly), or none.
SecretFields load_instance_secrets(std::string_view instance_id);

}  // namespace morvet
