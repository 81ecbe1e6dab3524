// Running the agent CLI with a time-out, and the names of its release channels.
#pragma once
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace morvet {

enum class CliChannel { Stable, Alpha };

// Trimmed and ASCII-lower-cased: "stable" or "alpha"; anything else (blank included) is none.
std::optional<CliChannel> parse_cli_channel(std::string_view text);
// "stable" or "alpha".
const char* cli_channel_name(CliChannel channel);

// Runs `program` with `args` on a worker thread with the child environment and waits at most
// `timeout_secs`. A run still going then is killed with its process group before the time-out is
// answered, so nothing it does can race what the caller does next. Success is standard output (standard
// error when standard output is blank); a failing exit whose standard output opens a JSON object counts
// as success too. `wait` replaces the time-out's length where tests need a short one; the messages
// still name `timeout_secs`.
Result<std::string> run_cli_with_timeout(const std::string& program, const std::vector<std::string>& args,
                                         uint64_t timeout_secs,
                                         std::optional<std::chrono::milliseconds> wait = std::nullopt);

}  // namespace morvet
