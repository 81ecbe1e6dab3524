// The agent's output lines: the reader's fast parse answers only where the full parse answers the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "acp/fast_parse.hpp"
#include "acp/translate.hpp"
#include "core/json_strict.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  (void)morvet::is_valid_utf8_line(line);
  auto fast = morvet::read_fast_session_update(line);
  if (!fast) return 0;
  auto full = morvet::parse_json(line);
  if (!full || !full->is_object() || !full->contains("params")) std::abort();
  if (morvet::translate_session_update((*full)["params"]).kind != fast->kind) std::abort();
  return 0;
}
