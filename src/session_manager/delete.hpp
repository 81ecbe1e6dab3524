// Deleting a session: its index record and its folder.
#pragma once
#include <string_view>

#include "core/result.hpp"

namespace morvet {

// Removes the session's record (under the index lock) and, for a single-component id, its folder.
Status delete_session_and_files(std::string_view session_id);

}  // namespace morvet
