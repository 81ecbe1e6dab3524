// The agent CLI's MCP health check: its run against the sessions' agent home and the report read
// from its output.
#pragma once
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"

namespace morvet {

inline constexpr uint64_t kMcpDoctorSecs = 90;
// What is read of each of the doctor's streams: a report of every server fits many times over; past
// it the run's output is counted and dropped, and what was kept is answered as text that holds no
// readable report.
inline constexpr size_t kMcpDoctorOutputBytes = size_t{1} << 20;

// From the first "{" through the last "}" at which the brace count returns to zero; the whole text
// when there is no such pair.
std::string_view extract_json_object_span(std::string_view text);

// The report of a non-empty, trimmed output: the guiding row when the CLI knows no such server, the
// parsed servers and sources, or ok false with the masked text (at most 800 characters) in rawText.
Json parse_mcp_doctor_output(std::string_view text, const std::optional<std::string>& name);

// Blocking: mirrors the user's HTTP servers into the private agent home, runs `mcp doctor --json
// [name]` with MORVET_HOME set, and reads its output (one cut at the cap as no readable report).
// `wait` bounds the run (killed then; tests shorten it).
Result<Json> run_mcp_doctor(const std::optional<std::string>& name,
                            std::chrono::milliseconds wait = std::chrono::seconds(kMcpDoctorSecs));

}  // namespace morvet
