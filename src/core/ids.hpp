// Random identifiers: version-4 UUIDs in their 36-character lower-case hyphenated form, and URL tokens.
#pragma once
#include <string>
#include <string_view>

namespace morvet {

// 16 bytes from the operating system's random source with the version-4 and variant bits set.
std::string make_uuid_v4();

// True for 36-character lower-case hyphenated UUID text.
bool is_uuid_text(std::string_view text);

// 32 bytes from OpenSSL's random generator in unpadded URL-safe base64: always 43 characters of
// A-Z, a-z, 0-9, "-" and "_". Secrets and access tokens that travel in URLs.
std::string random_url_token();

}  // namespace morvet
