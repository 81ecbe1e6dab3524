// The value of a text the fast reader validated and handed on unbuilt (built in fast_parse.cpp).
#pragma once
#include <string_view>

#include "core/json.hpp"

namespace morvet {

// The value of a text this reader validated and handed on unbuilt (an object or an array), exactly as the
// full parse gives it.
Json json_from_checked_text(std::string_view text);

}  // namespace morvet
