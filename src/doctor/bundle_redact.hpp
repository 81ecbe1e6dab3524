// Secret masking of a bundle's entries that keeps JSON valid: the values are masked, not the text.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace morvet {

// The text through the one redactor (stores/redact, core/secret_mask) with its spacing kept: the keys,
// the held secrets, token shapes, URL user info, secret-named values.
std::string redact_bundle_string(std::string_view text, const std::vector<std::string>& keys);

// Every string of the value masked as above (object keys too), and the whole text of a member whose
// name says secret; the shape stays.
void redact_json_strings(Json& value, const std::vector<std::string>& keys);

// A JSON document's text masked value by value and written pretty (two blanks); text that is not
// JSON goes through redact_secrets. JSON Lines text (`lines`) is masked line by line, each line kept.
std::string redact_bundle_json_text(std::string_view text, const std::vector<std::string>& keys, bool lines = false);

// A JSON value masked and written pretty, for the entries built from records.
std::string redact_bundle_json(Json value, const std::vector<std::string>& keys);

}  // namespace morvet
