// The mirror's environment switches, read once at start-up.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/env_flag.hpp"
#include "mirror/host.hpp"

namespace morvet {

// The parsers, given the variable's value (nullopt when absent or not valid Unicode).
std::optional<std::string> parse_mirror_token(std::optional<std::string_view> value);
std::optional<uint16_t> parse_mirror_port(std::optional<std::string_view> value);
std::optional<std::string> parse_mirror_dist(std::optional<std::string_view> value);
uint32_t parse_mirror_max_clients(std::optional<std::string_view> value);

// Reads ZIVO_MIRROR_HEADLESS, _TOKEN, _PORT, _NO_TUNNEL (or MORVET_MIRROR_NO_TUNNEL), _DIST and
// _MAX_CLIENTS, in that order.
MirrorHostOptions read_mirror_switches();

}  // namespace morvet
