// The loopback relay that forwards relay-routed providers' requests upstream and cleans their
// event streams, the relay URL helpers, and the routing pass that keeps config.toml pointing at it.
#pragma once
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace morvet {

// The whole-exchange time limit of one upstream request.
inline constexpr std::chrono::seconds RELAY_UPSTREAM_TIMEOUT{600};
// The largest request body that is forwarded.
inline constexpr size_t RELAY_MAX_BODY_BYTES = 33554432;
// The OpenCode gateway's host, whose event streams need the relay.
inline constexpr const char* OPENCODE_GATEWAY_HOST = "opencode.ai";

struct RelayRoute {
  std::string base_url;
  std::optional<std::string> upstream_base_url;
};

// Starts the relay once (later calls return the same port); blocks until it listens.
Result<uint16_t> relay_proxy_start();
// Stops the relay (a later start listens again); its running exchanges end with their threads.
void relay_proxy_stop();
// 0 until the relay has started, and again once it stopped.
uint16_t relay_proxy_port();
// Shortens the upstream time limit (tests); the default is RELAY_UPSTREAM_TIMEOUT.
void relay_proxy_set_upstream_timeout(std::chrono::milliseconds limit);

// "http://127.0.0.1:{port}/r/{id}/v1".
std::string relay_url_for(uint16_t port, std::string_view provider_id);
bool is_relay_proxy_url(std::string_view text);
bool upstream_needs_relay(std::string_view text);
Result<RelayRoute> relay_proxy_url_for(std::string_view provider_id, std::string_view base_url,
                                       std::string_view api_backend, bool full_path);
Result<std::string> relay_upstream_base(std::string_view provider_id);

// The request target for the upstream, from the relay path and query; an error text for a bad path.
Result<std::string> relay_target_url(std::string_view path, std::optional<std::string_view> query);

Result<std::string> rewrite_provider_table_urls(std::string_view text, std::string_view id, std::string_view base_url,
                                                const std::optional<std::string>& upstream);
// True when config.toml was rewritten.
Result<bool> relay_route_providers();

}  // namespace morvet
