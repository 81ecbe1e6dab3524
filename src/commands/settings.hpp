// Command bodies of the settings record, the composer preferences and the application's API keys.
#pragma once
#include "commands/command.hpp"

namespace morvet {

// settings_get, settings_set, composer_prefs_set, composer_prefs_resolve, session_set_policy,
// secrets_set, secrets_get_masked, provider_ping.
void bind_settings_commands(CommandBodies& bodies);

// models_list_available (it needs the model catalogue).
void bind_settings_models_commands(CommandBodies& bodies);

}  // namespace morvet
