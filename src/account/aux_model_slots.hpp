// The auxiliary model slots of [models] (image description, web search, session summary, prompt
// suggestion): the state report, the slot edits, the "Save Zivo" preset and headless side prompts.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "providers/providers.hpp"
#include "core/result.hpp"

namespace morvet {

struct AuxModelOption {
  std::string id, label, source, hint;
};

struct ModelsAuxState {
  std::string image_description, web_search, session_summary, prompt_suggestion;
  std::vector<AuxModelOption> options;
  std::string session_data_mode;
  bool writable = true;
  std::string config_path;
  std::string main_default;
  std::string active_source;
  std::optional<std::string> save_zivo_target, save_zivo_label;
  std::string save_zivo_reason;
  std::string health_code;
  bool vision_ready = false, main_text_only = false, has_official_api_key = false;
};

Json models_aux_state_json(const ModelsAuxState& s);

std::optional<std::string> aux_model_override(std::string_view choice);
std::string remove_models_toml_key(std::string_view text, std::string_view key);
std::string patch_aux_model_slot(std::string_view text, std::string_view slot_key, std::string_view choice);

struct SaveZivoTarget {
  std::optional<std::string> id, label;
  std::string reason;
};
std::optional<std::pair<std::string, std::string>> find_zivo_capable_provider(const std::vector<ProviderRecord>& records);
SaveZivoTarget pick_save_zivo_target(const ProvidersConfig& cfg, bool has_official_key);
Result<std::string> resolve_aux_model_target(std::string_view text, std::string_view active_source);

ModelsAuxState load_models_aux_state();
Result<ModelsAuxState> models_aux_set_job(std::optional<std::string> image_description,
                                          std::optional<std::string> web_search,
                                          std::optional<std::string> session_summary,
                                          std::optional<std::string> prompt_suggestion);
Result<ModelsAuxState> models_aux_reset_job();
Result<ModelsAuxState> apply_save_zivo_target();

Result<std::string> run_aux_model_headless(const std::string& model_id, const std::string& prompt, uint32_t max_turns);
Result<std::string> models_aux_web_search_job(const std::string& query);

}  // namespace morvet
