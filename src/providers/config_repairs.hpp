// The listing's maintenance pass over config.toml: the relay import, the retry floor and the base URL repairs.
#pragma once

#include "core/result.hpp"
#include "providers/config_tables.hpp"

namespace morvet {

void import_relay_secrets();
void ensure_models_max_retries();
void repair_provider_base_urls();
// The pass, then the listing.
Result<ProvidersConfig> prepare_provider_setup();

}  // namespace morvet
