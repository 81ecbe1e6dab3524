// Setting one string member of a JSON object's text, every byte outside what is set kept as it was.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace morvet {

// `text` with the string `value` at the member path `path` (each step an object's key): the value there
// replaced, or the missing members added after the last member of the deepest object on the path, in
// the layout of its first member (its line break and indentation). Every other byte stays: the user's
// keys, values, order and layout. `text` must be one JSON object read strictly (no key twice, no
// byte-order mark, within the depth limit); that, and an object on the path, are the failures, named.
Result<std::string> set_json_text_string(std::string_view text, const std::vector<std::string>& path,
                                         std::string_view value);

}  // namespace morvet
