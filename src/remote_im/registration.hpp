// Obtaining a bot's credentials by confirming on the phone: the begin and poll records, and what the
// flows reach the network and the clock with.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "agent_env/proxy.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "net/http_fetcher.hpp"

namespace morvet {

// What the front-end shows after a begin: a verification link (Feishu, Lark) or a QR code (Weixin).
struct ScanBeginResult {
  std::string deviceCode;
  std::string verificationUri;
  uint32_t intervalSec = 0;
  uint32_t expireInSec = 0;
  std::string platform;
};
void to_json(Json& j, const ScanBeginResult& r);

// One poll's answer; every key is written, null when it has no value.
struct ScanPollResult {
  std::string status;
  std::optional<std::string> appId = std::nullopt;
  std::optional<std::string> appSecret = std::nullopt;
  std::optional<std::string> ownerOpenId = std::nullopt;
  std::optional<std::string> platform = std::nullopt;
  std::optional<std::string> error = std::nullopt;
  std::optional<std::string> verificationUri = std::nullopt;
  std::optional<std::string> deviceCode = std::nullopt;
};
void to_json(Json& j, const ScanPollResult& r);

// The network and the clock of the registration flows; tests hand in their own.
struct ScanNetwork {
  HttpClientFactory clients = curl_client_factory();
  // Empty: the steady clock.
  std::function<std::chrono::steady_clock::time_point()> steady_now = nullptr;
  std::chrono::steady_clock::time_point now() const {
    return steady_now ? steady_now() : std::chrono::steady_clock::now();
  }
};

using ScanOptions = std::map<std::string, std::string>;

}  // namespace morvet
