// What the provider modules need of the process environment: the agent CLI's login files and the
// workbench's proxy decision for outgoing requests.
#pragma once

namespace morvet::env {

// True when the agent CLI has a saved login (its auth.json in ~/.morvet or ~/.zivo).
bool cli_auth_file_exists();
// The workbench's proxy decision applied to a curl easy handle (CURL*).
void apply_proxy_to_curl(void* curl_handle);

}  // namespace morvet::env
