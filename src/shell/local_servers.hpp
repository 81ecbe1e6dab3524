// The loopback servers started at setup: the media server and the relay stream proxy.
#pragma once
#include <cstdint>
#include <memory>

namespace morvet {

struct AppContext;

// Starts the media server (its endpoint then managed by the shell), then the relay proxy, then
// points relay-routed providers at it. Every failure ends in a log line.
void start_media_server(const std::shared_ptr<AppContext>& app, uint16_t port = 0);

}  // namespace morvet
