// The model and effort entries of a provider: their JSON forms, their decoding and their cleaning.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace morvet {

struct ProviderModelEntry {
  std::string id;
  std::string name;
  bool operator==(const ProviderModelEntry&) const = default;
};

struct ProviderEffortEntry {
  std::string id;
  std::string name;
  bool is_default = false;
  bool operator==(const ProviderEffortEntry&) const = default;
};

// Entries decode from an object with the field names or from an array of the field values.
void to_json(Json& j, const ProviderModelEntry& e);
void from_json(const Json& j, ProviderModelEntry& e);
void to_json(Json& j, const ProviderEffortEntry& e);
void from_json(const Json& j, ProviderEffortEntry& e);
// The same decoding without exceptions (argument decoding of the commands).
Result<std::vector<ProviderModelEntry>> decode_provider_models(const Json& j);
Result<std::vector<ProviderEffortEntry>> decode_provider_efforts(const Json& j);

// The entries of a table's app_models or app_efforts value, cleaned; a model alone when the models say nothing.
std::vector<ProviderModelEntry> parse_provider_models(const std::string* text, std::string_view model);
std::vector<ProviderEffortEntry> parse_provider_efforts(const std::string* text);
std::vector<ProviderModelEntry> normalize_provider_models(const std::vector<ProviderModelEntry>& in);
std::vector<ProviderEffortEntry> normalize_provider_efforts(const std::vector<ProviderEffortEntry>& in);

}  // namespace morvet
