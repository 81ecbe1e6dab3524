// Command bodies of the settings record, the composer preferences and the application's API keys.
#pragma once
#include "commands/body.hpp"

namespace morvet {

// settings_get, settings_set, composer_prefs_set, composer_prefs_resolve, session_set_policy,
// secrets_set, secrets_get_masked, provider_ping, models_list_available.
void bind_settings_commands(CommandBodies& bodies);

}  // namespace morvet
