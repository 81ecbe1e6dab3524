// The running turn's answer and thought so far, counting what the save lent of them holds.
#pragma once
#include <string>

#include "session_manager/types.hpp"

namespace morvet {

// The turn's answer and thought as streamed so far, the lent save's texts and what came in beside it (a copy).
std::string turn_text_so_far(const SessionEntry& e);
std::string turn_thinking_so_far(const SessionEntry& e);

// Whether the turn's answer is blank so far, counting the lent save's text.
bool turn_text_blank(const SessionEntry& e);

// Whether the turn has no thought yet, counting the lent save's.
bool turn_thinking_empty(const SessionEntry& e);

}  // namespace morvet
