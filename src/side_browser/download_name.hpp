// The file-name rule of the side browser's downloads.
#pragma once
#include <string>
#include <string_view>

namespace morvet {

// The name cleaned for a file system: last path part, unsafe characters as "_", no dots or blanks at the
// ends, at most 200 characters, "download.bin" when nothing is left.
std::string sanitize_download_name(std::string_view name);

}  // namespace morvet
