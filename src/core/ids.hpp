// Random identifiers: version-4 UUIDs in their 36-character lower-case hyphenated form, URL tokens, and
// the comparison of a given token with the real one.
#pragma once
#include <string>
#include <string_view>

namespace morvet {

// 16 bytes from the operating system's random source with the version-4 and variant bits set.
std::string make_uuid_v4();

// True for 36-character lower-case hyphenated UUID text.
bool is_uuid_text(std::string_view text);

// `bytes` bytes from the cryptographic generator in unpadded URL-safe base64.
std::string random_url_text(size_t bytes);

// 32 random bytes in unpadded URL-safe base64: 43 characters of letters, digits, "-" and "_", which
// never need percent-encoding in a URL path.
std::string random_url_token();

// Whether `given` is `secret`: the lengths first, then every byte without an early exit, so the time an
// answer takes says nothing of how much of the token was right.
bool secrets_equal(std::string_view given, std::string_view secret);

}  // namespace morvet
