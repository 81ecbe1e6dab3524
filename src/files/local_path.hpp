// A local path or file:// URL as the front-end sent it, turned into a plain path text.
#pragma once
#include <string>
#include <string_view>

namespace morvet {

// Only transforms text: trims, drops the file:// scheme (and a "localhost" host), percent-decodes a URL,
// expands a leading "~", reduces a Windows verbatim prefix and drops trailing separators. Blank gives "".
std::string resolve_local_path(std::string_view raw);

}  // namespace morvet
