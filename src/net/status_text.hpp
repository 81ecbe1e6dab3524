// The text of an HTTP status: its code and the standard reason phrase.
#pragma once
#include <string>

namespace morvet::net {

// "402 Payment Required"; a code with no standard phrase is given as the bare number ("599").
std::string http_status_text(long status);

}  // namespace morvet::net
