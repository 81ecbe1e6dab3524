// Parsing of the mirror's environment switches; invalid values fall back and never fail start-up.
#include "mirror/switches.hpp"

#include <cstdlib>
#include <limits>

#include "core/env_flag.hpp"
#include "core/paths.hpp"
#include "core/text_util.hpp"

namespace morvet {

namespace {

// An unsigned decimal number with an optional leading "+" and nothing else.
std::optional<uint64_t> parse_unsigned(std::string_view s, uint64_t max) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (max - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

}  // namespace

std::optional<std::string> parse_mirror_token(std::optional<std::string_view> value) {
  if (!value) return std::nullopt;
  auto t = trim_unicode(*value);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

std::optional<uint16_t> parse_mirror_port(std::optional<std::string_view> value) {
  if (!value) return std::nullopt;
  auto v = parse_unsigned(trim_unicode(*value), std::numeric_limits<uint16_t>::max());
  if (!v || *v == 0) return std::nullopt;
  return static_cast<uint16_t>(*v);
}

std::optional<std::string> parse_mirror_dist(std::optional<std::string_view> value) {
  return parse_mirror_token(value);
}

uint32_t parse_mirror_max_clients(std::optional<std::string_view> value) {
  if (!value) return 4;
  auto v = parse_unsigned(trim_unicode(*value), std::numeric_limits<uint32_t>::max());
  if (!v) return 4;
  if (*v == 0) return 1;
  if (*v >= 16) return 16;
  return static_cast<uint32_t>(*v);
}

MirrorHostOptions read_mirror_switches() {
  MirrorHostOptions o;
  o.headless = env_flag_enabled("ZIVO_MIRROR_HEADLESS");
  o.token = parse_mirror_token(env_text("ZIVO_MIRROR_TOKEN"));
  o.port = parse_mirror_port(env_text("ZIVO_MIRROR_PORT"));
  o.no_tunnel = env_flag_enabled("ZIVO_MIRROR_NO_TUNNEL") || env_flag_enabled("MORVET_MIRROR_NO_TUNNEL");
  o.dist = parse_mirror_dist(env_text("ZIVO_MIRROR_DIST"));
  o.max_clients = parse_mirror_max_clients(env_text("ZIVO_MIRROR_MAX_CLIENTS"));
  return o;
}

}  // namespace morvet
