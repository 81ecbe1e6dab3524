// The auxiliary model slots of [models] (image description, web search, session summary, prompt
// suggestion): the state report, the slot edits, the "Save Zivo" preset and the headless side runs.
#pragma once
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "providers/config_tables.hpp"

namespace morvet {

struct AuxModelSlots {
  std::string image_description, web_search, session_summary, prompt_suggestion;
};

struct AuxModelOption {
  std::string id, label, source, hint;
};

struct ModelsAuxState {
  AuxModelSlots slots;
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

// Every `key = …` line of [models] removed (any repeat of the header); the text unchanged when none was.
std::string remove_models_key(std::string_view text, std::string_view key);
// Sets or (for blank/default/auto/main) removes one slot key; other keys give the text unchanged.
std::string patch_aux_model_slot(std::string_view text, std::string_view slot_key, std::string_view choice);
AuxModelSlots read_aux_model_slots(std::string_view text);
bool slots_name_official_model(const AuxModelSlots& slots);
// The stored official API key, trimmed; none when absent or blank.
std::optional<std::string> stored_official_api_key();
std::string upsert_official_model_table(std::string_view text, const std::optional<std::string>& key);
Result<std::string> resolve_aux_model_target(std::string_view text, std::string_view active_source);
Status refuse_in_shared_mode(std::string_view session_data_mode);
void repair_orphaned_official_aux();

struct SaveZivoTarget {
  std::optional<std::string> id, label;
  std::string reason;
};
std::optional<std::pair<std::string, std::string>> find_zivo_capable_custom_provider(
    const std::vector<ProviderRecord>& records);
SaveZivoTarget save_zivo_target(const ProvidersConfig& cfg, bool has_official_key);
std::vector<AuxModelOption> aux_slot_options(const std::vector<ProviderRecord>& records);

Result<ModelsAuxState> load_models_aux_state();
Result<ModelsAuxState> set_aux_model_slots(const std::optional<std::string>& image_description,
                                           const std::optional<std::string>& web_search,
                                           const std::optional<std::string>& session_summary,
                                           const std::optional<std::string>& prompt_suggestion);
Result<ModelsAuxState> reset_aux_model_slots();
Result<ModelsAuxState> apply_save_zivo_target();

// The research prompt of the web-search side run.
std::string aux_web_search_prompt(std::string_view query);
// One headless run against a chosen model; killed after `kill_after` (10 minutes by default).
Result<std::string> run_aux_headless(const std::string& model_id, const std::string& prompt, uint32_t max_turns,
                                     std::optional<std::chrono::milliseconds> kill_after = std::nullopt);
Result<std::string> run_aux_web_search(const std::string& query);

}  // namespace morvet
