// The shapes a secret has in text and the names that say a value is one.
#pragma once
#include <string_view>

namespace morvet {

class MaskCover;

// Whether a member, parameter or field name says its value is secret: "token", "secret", "password",
// "key" as the last word ("api_key", "server-key", "apiKey"), "access_token", "authorization", ...
bool name_says_secret(std::string_view name);

// Covers the token shapes and the values after secret names (see mask_secret_shapes).
void cover_secret_shapes(std::string_view text, MaskCover& out);

}  // namespace morvet
