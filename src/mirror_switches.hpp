// The mirror's environment switches, read once at start-up, and the boolean switch reader.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "mirror/host.hpp"

namespace morvet {

// Absent, not UTF-8 or empty after trimming is false; otherwise true for "1", "on", "yes", "true" in any case.
bool env_flag_enabled(const char* name);
bool flag_text_enabled(std::optional<std::string_view> value);

// The parsers, given the variable's value (nullopt when absent or not valid Unicode).
std::optional<std::string> parse_mirror_token(std::optional<std::string_view> value);
std::optional<uint16_t> parse_mirror_port(std::optional<std::string_view> value);
std::optional<std::string> parse_mirror_dist(std::optional<std::string_view> value);
uint32_t parse_mirror_max_clients(std::optional<std::string_view> value);

// Reads ZIVO_MIRROR_HEADLESS, _TOKEN, _PORT, _NO_TUNNEL, _DIST and _MAX_CLIENTS, in that order.
MirrorStartOptions read_mirror_switches();

}  // namespace morvet
