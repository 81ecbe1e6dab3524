// One-time global set-up of libcurl, before the HTTP client's first handle.
#pragma once

namespace morvet {

// libcurl's global set-up is not thread-safe: every user calls this before its first handle.
void init_curl_once();

}  // namespace morvet
