// Random identifiers: version-4 UUIDs in their 36-character lower-case hyphenated form.
#pragma once
#include <string>
#include <string_view>

namespace morvet {

// 16 bytes from the operating system's random source with the version-4 and variant bits set.
std::string make_uuid_v4();

// True for 36-character lower-case hyphenated UUID text.
bool is_uuid_text(std::string_view text);

}  // namespace morvet
