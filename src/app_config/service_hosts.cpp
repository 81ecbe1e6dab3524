// The bases of the maker's services as the environment leaves them.
#include "app_config/service_hosts.hpp"

#include "core/env_flag.hpp"
#include "core/text_util.hpp"

namespace morvet {

std::string service_base_url(const ServiceBase& service) {
  for (const char* name : service.env) {
    if (name == nullptr) break;
    auto v = env_text(name);
    if (!v) continue;
    std::string_view t = trim_unicode(*v);
    while (!t.empty() && t.back() == '/') t.remove_suffix(1);
    if (!t.empty()) return std::string(t);
    break;
  }
  return std::string(service.origin) + service.path;
}

}  // namespace morvet
