// What the provider modules need of the process environment: the agent CLI's login files.
#pragma once

namespace morvet::env {

// True when the agent CLI has a saved login (its auth.json in ~/.morvet or ~/.zivo).
bool cli_auth_file_exists();

}  // namespace morvet::env
