// Whether a chat sender may use the bridge, by the instance's allow list.
#pragma once
#include <string>

#include "core/json.hpp"

namespace morvet {

// The list is `acl` "allowFrom", else "allow_from": a comma-separated string of sender ids, pieces
// trimmed and empty ones dropped; a piece "*" admits everyone. Nobody is admitted until the list names
// someone: an absent, null, blank or non-string list admits no one. Ids compare byte for byte.
bool sender_in_allow_from(const Json& acl, const std::string& sender_id);

}  // namespace morvet
