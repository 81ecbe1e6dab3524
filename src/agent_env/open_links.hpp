// Opening a checked web link in the default browser, and revealing a written file from a worker thread.
#pragma once
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace morvet {

// Trims the link, accepts only lower-case http:// and https:// without NUL, CR or LF, and runs the
// system opener with it, waiting for it to exit (its exit status is not looked at).
Status check_open_url(std::string_view url);

// Thread body: reveal_in_finder of the path, result dropped.
void reveal_path_job(std::string path);

}  // namespace morvet
