// One-time global set-up of libcurl, shared by every module that makes HTTP requests.
#pragma once

namespace morvet {

// libcurl's global set-up is not thread-safe: every user calls this before its first handle.
void init_curl_once();

}  // namespace morvet
