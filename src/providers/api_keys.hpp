// The application's own API credentials: storing and clearing them, and the view that reports them without values.
#pragma once
#include <optional>
#include <string>

#include "core/json.hpp"
#include "core/result.hpp"

namespace morvet {

// Each field absent leaves the stored value as it is.
struct SecretsUpdate {
  std::optional<std::string> official_api_key;
  std::optional<std::string> relay_base_url;
  std::optional<std::string> relay_api_key;
  std::optional<std::string> default_model;
};

// Keys blank after trimming are cleared, other key texts stored as given; an empty URL or model clears it.
Status set_app_secrets(const SecretsUpdate& update);

// What is configured, as flags, the relay URL, the default model and counts; never a key or part of one.
Json secrets_masked_view();

}  // namespace morvet
