// The probe of the agent CLI's streaming JSON output: one short headless run whose output is captured.
#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace morvet {

inline constexpr const char* kStreamingProbeMinVersion = "0.2.117";
inline constexpr size_t kStreamingProbeMaxOutput = 524288;

struct StreamingJsonProbeResult {
  bool ok = false;
  std::string reason;
  std::optional<std::string> cliPath, cliVersion;
  std::optional<bool> versionSupported;
  std::string minVersion = kStreamingProbeMinVersion;
  std::optional<std::string> outputPath, rawNdjson;
  uint32_t lineCount = 0;
  uint64_t durationMs = 0;
  bool includePartial = false;
  bool truncated = false;
};
Json to_json(const StreamingJsonProbeResult& r);

struct StreamingProbeLimits {
  std::chrono::milliseconds soft{90000};  // only logged
  std::chrono::milliseconds hard{300000}; // the run's process group is killed: reason "timeout"
};

// Runs the probe with the saved CLI choice. The capture goes to a new private file in
// `<temp>/morvet-gui-smj-probe` (a folder of this user only).
StreamingJsonProbeResult run_streaming_json_probe(bool include_partial, StreamingProbeLimits limits = {});

// The version gate of the CLI's streaming JSON output formats: whether the version in `version_text`
// is at least 0.2.117; nothing when the text holds no readable version.
std::optional<bool> streaming_json_supported(std::string_view version_text);

}  // namespace morvet
