// Every secret the app stores, gathered from its private files for the texts that leave the machine.
#pragma once
#include <string>
#include <vector>

namespace morvet {

// Every secret the app stores, for texts that leave the machine (the bundles): the stored API keys and
// each text value of a secret-named member in the app's private files (the membership session, the
// MCP OAuth tokens, the device record, the remote IM channel secrets, the private agent home's login).
// Each is remembered for the log writer too.
std::vector<std::string> stored_secret_values();

}  // namespace morvet
