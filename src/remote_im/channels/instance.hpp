// Reading one channel instance's settings and recording a channel's outcome in channels.json.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "remote_im/connector.hpp"

namespace morvet {

// The setting `key`: the secret of that name, else the string option, each trimmed; blank is absent.
std::optional<std::string> instance_value(const ChannelInstanceConfig& instance, std::string_view key);

// Records a channel's outcome for instance `id` in channels.json: with `error`, status "error" and that
// lastError; without, lastError cleared and status "configured" when it has credentials. An id that is
// not stored, or a file that does not parse, changes nothing.
Status set_instance_status(const std::string& id, const std::optional<std::string>& error);

}  // namespace morvet
