// The agent server (`agent serve`): the capability check, the one server this application started, its
// status, start and stop, the secret's masking, and the host:port probe.
#pragma once
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"

namespace morvet {

inline constexpr std::string_view kDefaultServeBind = "127.0.0.1:2419";
inline constexpr std::chrono::seconds kServeHelpLimit{8};
// Opting in to a server on a non-loopback or wildcard address, reachable from other machines over
// plain ws://.
inline constexpr const char* kServeAllowNonLoopbackEnv = "MORVET_SERVE_ALLOW_NON_LOOPBACK";

struct ServeSupport {
  bool cliFound = false;
  bool supportsServe = false;
  bool supportsRemote = false;  // never without supportsServe
  std::optional<std::string> message;
};

// Whether the CLI runs `agent serve` (and with `--remote`), from its help text; `wait` bounds the run
// (the message always names 8 s). Blocking.
ServeSupport detect_serve_support(std::chrono::milliseconds wait = kServeHelpLimit);

// Trimmed; "" when blank, "••••" up to four bytes, else "••••" and the last four characters.
std::string mask_secret(std::string_view secret);
// "morvet --remote ws://<bind>/ws --secret <masked secret>".
std::string masked_connection_cli(std::string_view bind, std::string_view secret);
// A TCP connection to the bind's first address within 200 ms.
bool bind_port_open(std::string_view bind);
// The remote upstream URL checked and normalised to ws:// or wss:// (`trimmed` already trimmed, not blank).
Result<std::string> normalize_serve_remote(std::string_view trimmed);

// The status all three serve commands answer. Blocking (runs the capability check).
Json build_serve_status(bool include_secrets);
Result<Json> serve_start(const std::optional<std::string>& bind, const std::optional<std::string>& remote);
Json serve_stop();

// The probe's address check: the trimmed address, or the command's error text.
Result<std::string> check_probe_address(std::string_view addr);
// {ok, latencyMs, error, target}: one TCP connection to the first address within 2 s.
Json tcp_probe_target(std::string_view addr);
// check_probe_address, then tcp_probe_target.
Result<Json> serve_tcp_probe(std::string_view addr);

}  // namespace morvet
