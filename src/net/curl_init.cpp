// One-time global set-up of libcurl.
#include "net/curl_init.hpp"

#include <curl/curl.h>

#include <mutex>

namespace morvet {

void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace morvet
