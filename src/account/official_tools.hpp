// The official auxiliary tools: X and web research, vision, image and video jobs, each one headless
// side job with its own prompt, turn limit and slow-run threshold, all read from one tool table that
// the auxiliary MCP server script reads too.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace morvet {

Result<std::string> run_x_thread_fetch(const std::string& post_id_or_url);
Result<std::string> run_x_user_search(const std::string& query, std::optional<uint32_t> count);
Result<std::string> run_x_semantic_search(const std::string& query, std::optional<uint32_t> limit);
Result<std::string> run_x_keyword_search(const std::string& query, std::optional<uint32_t> limit,
                                         std::optional<uint32_t> min_faves);
Result<std::string> run_web_search(const std::string& query);
Result<std::string> run_official_vision_describe(const std::vector<std::string>& paths,
                                                 const std::optional<std::string>& question);
// Any tool by name ("host_" or "official_" prefix allowed, case ignored) with its JSON arguments.
Result<std::string> dispatch_official_aux_tool(const std::string& tool, const Json& args);
// The arguments of the vision tool for these paths and question.
Json official_vision_args(const std::vector<std::string>& paths, const std::optional<std::string>& question);
// The string elements of a JSON array, in order; others skipped.
std::vector<std::string> collect_json_strings(const Json& array);

// The prompt and limits of a tool call, without running it (what dispatch would hand the runner).
struct OfficialToolJob {
  std::string prompt;
  uint32_t turns = 0;
  uint32_t slow_secs = 0;
};
Result<OfficialToolJob> build_official_tool_job(const std::string& tool, const Json& args);

}  // namespace morvet
