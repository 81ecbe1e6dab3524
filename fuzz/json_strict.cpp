// Strict JSON as the stores and the peers' lines are read: what parses prints and parses back to itself, and
// a list read item by item gives what the whole parse gives.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "core/json_strict.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)morvet::check_json_depth(text);
  auto parsed = morvet::parse_json_strict(text);
  std::vector<morvet::Json> items;
  const auto taken =
      morvet::parse_json_strict_items(text, [&](morvet::Json&& item) { items.push_back(std::move(item)); });
  if (bool(taken) != (parsed && parsed->is_array())) std::abort();
  if (taken && morvet::Json(items) != *parsed) std::abort();
  if (!parsed) return 0;
  auto again = morvet::parse_json_strict(parsed->dump());
  if (!again || *again != *parsed) std::abort();
  return 0;
}
