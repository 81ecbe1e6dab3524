// The agent's memory embedding, search, dream, watcher and initial-injection keys of config.toml: view and patch.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "agent_config/config_views.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace morvet {

// The 18 keys by their camelCase names; a name that is absent (or null) leaves its key alone.
// "clearEmbeddingModel" true removes the model whatever "embeddingModel" says.
struct MemoryEmbedConfigPatch {
  Json values = Json::object();
  bool clear_embedding_model = false;
  bool empty() const;
};

struct MemoryEmbedConfigView {
  ConfigViewHead head;
  bool embedding_configured = false;
  Json values = Json::object();  // the 18 keys in their fixed order, null when missing or unparsable
  std::string redacted_preview;
};
Json to_json(const MemoryEmbedConfigView& v);

// Shortest text without an exponent; whole values (within 1e-12, below 1e15) without a point.
std::string format_toml_float(double value);
std::optional<double> parse_toml_f64(std::string_view value);
std::optional<uint32_t> parse_toml_u32(std::string_view value);

// Removes the first `model` line of [memory.embedding].
std::string remove_embedding_model_line(std::string_view text);
std::string apply_memory_embed_patch(std::string_view text, const MemoryEmbedConfigPatch& patch);
// The first range or number error of the patch, in the fixed order.
Status validate_memory_embed_patch(const MemoryEmbedConfigPatch& patch);

MemoryEmbedConfigView build_memory_embed_view(const fs::path& path, const fs::path& agent_home,
                                              std::string_view mode_word, std::string_view text, bool exists);
MemoryEmbedConfigView read_memory_embed_view(std::string_view session_data_mode);
// Refused in the shared mode; an empty patch writes nothing and gives the current view.
Result<MemoryEmbedConfigView> patch_memory_embed_config(std::string_view session_data_mode,
                                                        const MemoryEmbedConfigPatch& patch);

}  // namespace morvet
