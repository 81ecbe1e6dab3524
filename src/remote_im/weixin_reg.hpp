// Weixin bot registration by QR code: one pending registration per process, its code renewed while it
// is polled, until the user confirms on the phone and the service hands over the bot's token.
#pragma once
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "core/json.hpp"
#include "core/result.hpp"
#include "remote_im/registration.hpp"

namespace morvet {

// The pending registration.
struct WeixinQrSession {
  std::string qrcode;
  std::string base_url;
  std::string route_tag;
  std::string bot_type;
  std::chrono::steady_clock::time_point started_at;
  uint32_t refreshes = 0;
  // Which begin made it: a poll that went to the network writes back only into its own registration.
  uint64_t generation = 0;
};

// One GET to the service; the parsed answer of a 2xx response.
Result<Json> weixin_get_json(const std::string& url, const std::string& route_tag, const ScanNetwork& net);
// A new QR code: (token, image content), either possibly empty.
Result<std::pair<std::string, std::string>> weixin_fetch_qrcode(const std::string& base_url, const std::string& bot_type,
                                                                 const std::string& route_tag, const ScanNetwork& net);
// Options `base_url`, `route_tag`, `bot_type`; a success replaces any pending registration.
Result<ScanBeginResult> weixin_registration_begin(const std::optional<ScanOptions>& options, const ScanNetwork& net);
Result<ScanPollResult> weixin_registration_poll(const ScanNetwork& net);

// A copy of the pending registration, and forgetting it (tests start from an empty slot).
std::optional<WeixinQrSession> weixin_pending_registration();
void weixin_registration_reset();

}  // namespace morvet
