// The flat XML of WeCom application callbacks, read strictly.
#pragma once
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"

namespace morvet {

// The elements of `<xml>…</xml>` as a JSON object of strings, each element's text with its CDATA
// sections joined and XML's five named character references decoded. Anything outside that flat
// form fails: attributes, nested or repeated elements, comments, a DOCTYPE, other references.
Result<Json> read_wecom_xml(std::string_view text);

}  // namespace morvet
