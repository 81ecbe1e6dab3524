// The probe of the CLI's `streaming-json` output in the shape sessions would use it: one headless run
// with the sessions' agent home, killed with its process group at 45 s.
#pragma once
#include <chrono>
#include <optional>
#include <string>

#include "core/json.hpp"

namespace morvet {

inline constexpr std::chrono::seconds kAcpProbeLimit{45};

// `prompt`, `manual_path` and `cwd` as the command receives them. The answer is the result object
// (ok, supported, version, minVersion, binary, args, usedStreamingJson, exitCode, stdout, stderr,
// timedOut, error, durationMs). `limit` bounds the run (the message always names 45 s).
Json run_acp_ndjson_probe(const std::optional<std::string>& prompt, const std::optional<std::string>& manual_path,
                          const std::optional<std::string>& cwd,
                          std::chrono::milliseconds limit = kAcpProbeLimit);

}  // namespace morvet
