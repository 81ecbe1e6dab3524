// A string member set in any JSON object's text: the text reads back as the object with that one member
// set, every other member as it was and in its place.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/json_strict.hpp"
#include "core/json_text_edit.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace morvet;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto out = set_json_text_string(text, {"permissions", "defaultMode"}, "bypass\"Permissions\n");
  auto before = parse_json_strict(text);
  if (!out) {
    // Refused: no object, or a permissions that is no object.
    if (before && before->is_object() && (!before->contains("permissions") || (*before)["permissions"].is_object()))
      std::abort();
    return 0;
  }
  auto after = parse_json_strict(*out);
  if (!before || !after) std::abort();
  (*before)["permissions"]["defaultMode"] = "bypass\"Permissions\n";
  if (*after != *before) std::abort();
  return 0;
}
