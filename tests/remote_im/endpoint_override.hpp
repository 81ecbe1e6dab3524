// Points chosen platforms of the endpoint table at test addresses for one scope (the rest keep their
// built-in bases, which a test never reaches).
#pragma once
#include <fstream>
#include <string>

#include "core/json.hpp"
#include "remote_im/channels/endpoints.hpp"
#include "support/temp_home.hpp"

namespace morvet::test {

class EndpointOverride {
 public:
  explicit EndpointOverride(const Json& table) : env_(kImEndpointsFileEnv, write(table)) {}

 private:
  std::string write(const Json& table) {
    const auto path = dir_.path() / "endpoints.json";
    std::ofstream(path) << table.dump();
    return path.string();
  }
  TempDir dir_;
  ScopedEnv env_;
};

}  // namespace morvet::test
