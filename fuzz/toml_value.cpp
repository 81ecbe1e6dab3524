// TOML values read a line at a time: any lines end or stay open without fault, in one pass each.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "agent_config/toml_value.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  morvet::TomlValueReader reader;
  while (!reader.ended()) {
    const size_t end = text.find('\n');
    if (reader.feed(text.substr(0, end)) || end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  (void)reader.array_strings();
  (void)morvet::toml_value_continuations(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
