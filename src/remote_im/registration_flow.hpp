// The registration flow chosen by channel kind: Feishu and Lark by device code, Weixin by QR code.
#pragma once
#include <optional>
#include <string_view>

#include "core/result.hpp"
#include "remote_im/registration.hpp"

namespace morvet {

// "feishu", "lark" or "weixin" (exactly); any other kind is refused with the text the front-end shows.
Result<ScanBeginResult> scan_begin(std::string_view channel, const std::optional<ScanOptions>& options,
                                   const ScanNetwork& net = {});
// The device code serves Feishu and Lark; Weixin polls its one pending registration.
Result<ScanPollResult> scan_poll(std::string_view channel, std::string_view device_code, const ScanNetwork& net = {});

}  // namespace morvet
