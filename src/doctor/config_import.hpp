// Set-up shortcuts: the relay credentials of another desktop client's configuration, and the agent
// CLI's own sign-in.
#pragma once
#include "core/json.hpp"
#include "core/result.hpp"

namespace morvet {

// Takes the relay API key and base URL from the first Vantis config.json found under the user's home,
// stores them as the relay credentials and marks onboarding done: {message, ok, path}.
Result<Json> import_vantis_config();

// Reports which of the CLI's sign-in and configuration files exist and marks onboarding done:
// {ok: the sign-in file exists, messages}.
Result<Json> import_zivo_cli_config();

}  // namespace morvet
