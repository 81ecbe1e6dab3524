// The connection test's answer in JSON and the option map's look-ups.
#include "remote_im/connection_test.hpp"

namespace morvet {

void to_json(Json& j, const ConnectionTestResult& r) {
  j = Json::object();
  j["ok"] = r.ok;
  j["message"] = r.message;
  j["mock"] = r.mock;
}

std::string first_nonempty_option(const OptionMap& map, std::initializer_list<std::string_view> keys) {
  for (auto k : keys) {
    auto it = map.find(k);
    if (it != map.end() && !it->second.empty()) return it->second;
  }
  return {};
}

bool has_option_key(const OptionMap& map, std::string_view key) { return map.find(key) != map.end(); }

}  // namespace morvet
