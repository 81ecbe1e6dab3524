// The chat bridge's configuration file, as a user or another tool may have left it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "remote_im/state.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)morvet::parse_bridge_config(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
