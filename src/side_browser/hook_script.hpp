// The download hook script injected into side-browser pages: it catches downloads the webview cannot
// complete and signals them to the back-end through the title and the "sbdl" scheme.
#pragma once
#include <string>
#include <string_view>

namespace morvet {

// The script for one webview label (written into it as a JSON string literal).
std::string download_hook_script(std::string_view label);

}  // namespace morvet
