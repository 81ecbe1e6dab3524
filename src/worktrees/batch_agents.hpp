// The headless batch run: one prompt to the agent CLI in a project folder, its answer or a reason.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/process.hpp"

namespace morvet {

struct BatchAgentsResult {
  bool ok = false;
  std::optional<std::string> reason;
  std::optional<std::string> text;
  uint64_t duration_ms = 0;
  std::optional<std::string> cli_path;
  std::optional<std::string> cli_version;
};
void to_json(Json& j, const BatchAgentsResult& r);

// Trimmed; over `limit` characters it keeps `limit - 1` and ends in "…".
std::string clip_output_text(std::string_view text, size_t limit);
// 5..300 s, 120 s when absent.
uint64_t batch_timeout_ms(std::optional<uint64_t> timeout_ms);
std::vector<std::string> batch_cli_args(std::string_view prompt);

// Never fails; blocks for at most the limit, after which the CLI's process group is killed and reaped.
BatchAgentsResult run_batch_agents_headless(std::string_view project_path, std::string_view prompt,
                                            std::optional<uint64_t> timeout_ms);

}  // namespace morvet
