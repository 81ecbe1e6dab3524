// The agent's output lines: the reader's fast parse answers only where the full parse answers the same,
// a line read right after another one (the first line feed splits the input) included.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "acp/fast_parse.hpp"
#include "acp/translate.hpp"
#include "core/json_strict.hpp"

namespace {

void check_line(std::string_view line) {
  (void)morvet::is_valid_utf8_line(line);
  auto fast = morvet::read_fast_session_update(line);
  if (!fast) return;
  auto full = morvet::parse_json(line);
  if (!full || !full->is_object() || !full->contains("params")) std::abort();
  const auto expected = morvet::translate_session_update((*full)["params"]);
  if (expected.kind != fast->kind || expected.session_id != fast->session_id ||
      expected.events.size() != fast->events.size()) {
    std::abort();
  }
  for (size_t i = 0; i < expected.events.size(); ++i) {
    const auto* a = expected.events[i].get<morvet::AcpEvent::MessageChunk>();
    const auto* b = fast->events[i].get<morvet::AcpEvent::MessageChunk>();
    if ((a == nullptr) != (b == nullptr)) std::abort();
    if (a && (a->text != b->text || a->message_id != b->message_id || a->thought != b->thought)) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t lf = input.find('\n');
  if (lf != std::string_view::npos) check_line(input.substr(0, lf));
  check_line(lf == std::string_view::npos ? input : input.substr(lf + 1));
  return 0;
}
