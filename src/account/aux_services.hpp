// The official auxiliary agent set-up: its home, credentials, prompts and headless CLI runs, and the
// agent home's copy of the agent CLI's login.
#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "providers/agent_auth.hpp"
#include "core/result.hpp"

namespace morvet {
namespace fs = std::filesystem;
}  // namespace morvet

namespace morvet {

// The folder of the official auxiliary agent: <app home>/agent-home-official.
fs::path official_aux_home_dir();
// A CLI login exists, or the plain secrets file holds an official key (or says the keychain does).
bool has_official_credentials();
Result<fs::path> prepare_official_aux_home();
Result<std::string> build_vision_describe_prompt(const std::vector<std::string>& paths,
                                                 const std::optional<std::string>& question);
// The agent CLI: the manual path when set, else `zivo` or `agent` on PATH.
std::optional<std::string> resolve_aux_agent_cli(const std::optional<std::string>& manual_path);
Result<std::string> run_official_aux_cli(const std::string& prompt, uint32_t max_turns,
                                         std::chrono::nanoseconds slow_threshold);
Result<std::string> official_aux_x_thread_fetch_job(const std::string& post_id_or_url);
Result<std::string> official_aux_x_user_search_job(const std::string& query, std::optional<uint32_t> count);
Result<std::string> official_aux_x_semantic_search_job(const std::string& query, std::optional<uint32_t> limit);
Result<std::string> official_aux_x_keyword_search_job(const std::string& query, std::optional<uint32_t> limit,
                                                      std::optional<uint32_t> min_faves);
Result<std::string> official_aux_web_search_job(const std::string& query);
Result<std::string> official_aux_run_tool(const std::string& tool, const Json& args);
Json official_aux_status_json();

// The native-image-tool block hook in the agent home, installed when the official aux tools replace
// them (custom route, official credentials, officialAuxInject on) and removed otherwise.
Status sync_conjure_block_hook(std::string_view session_data_mode);

}  // namespace morvet
