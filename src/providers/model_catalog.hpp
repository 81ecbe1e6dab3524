// The model catalogue the composer offers: built-in models, the agent's models_cache.json and the
// context windows that running agents reported.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace morvet {

struct ModelCatalogEffort {
  std::string id, value, label, description;
  bool is_default = false;
};

struct ModelCatalogEntry {
  std::string id, label, source = "official";
  bool is_default = false;
  std::vector<ModelCatalogEffort> reasoning_efforts;
  std::optional<uint64_t> context_window;
};

struct ModelCatalog {
  std::vector<ModelCatalogEntry> models;
  std::string default_model_id;
  std::optional<std::string> origin;
  std::optional<std::string> fetched_at;
};

Json model_catalog_json(const ModelCatalog& c);

// The ids of the built-in list, in its order.
const std::vector<std::string>& builtin_model_ids();
std::optional<uint64_t> known_context_window(std::string_view id);
std::string model_display_label(std::string_view id, std::string_view label);
bool is_zivo_model_id(std::string_view id);
std::optional<ModelCatalogEffort> parse_catalog_effort(const Json& value);

ModelCatalog model_catalog_list();

// The process-wide table of context window sizes (tokens) that agents reported in their initialize
// replies, by model id; the protocol client merges each report.
std::map<std::string, uint64_t> live_context_windows();
void merge_live_context_windows(const std::map<std::string, uint64_t>& entries);

}  // namespace morvet
