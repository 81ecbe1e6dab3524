// Any text through each writer of config.toml's values, then read back as TOML reads it (toml++, the
// agent's reading), gives the text back: no value can end its line, open a table or lose an escape.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "agent_config/agent_home_config.hpp"
#include "agent_config/toml_value.hpp"
#include "core/text_util.hpp"
#include "mcp/server_config.hpp"
#include "providers/toml_tables.hpp"

namespace {

// The string TOML reads at the path; none when the text is no TOML or holds none there.
std::optional<std::string> read_at(const std::string& text, std::initializer_list<const char*> path) {
  auto doc = morvet::parse_toml_document(text);
  if (!doc) return std::nullopt;
  const morvet::Json* at = &*doc;
  for (const char* k : path) {
    if (!at->is_object() || !at->contains(k)) return std::nullopt;
    at = &(*at)[k];
  }
  if (!at->is_string()) return std::nullopt;
  return at->get<std::string>();
}

void expect(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace morvet;
  // The writers take the UTF-8 text the front-end sends.
  const std::string v = utf8_lossy(std::string_view(reinterpret_cast<const char*>(data), size));
  const std::string trimmed(trim_unicode(v));

  expect(read_at("k = " + toml_basic_string(v) + "\n", {"k"}) == v);
  expect(read_at("[model.p]\nname = " + toml_string_literal(v) + "\n", {"model", "p", "name"}) == v);
  expect(read_at(upsert_toml_section_key("# mine\n", "memory.embedding", "model", v, true),
                 {"memory", "embedding", "model"}) == v);

  // The URL mirror's block, then an OAuth refresh setting the headers again.
  const std::string block = upsert_mcp_server_block("", "s", v, StringMap{{"X", v}}, v);
  expect(read_at(block, {"mcp_servers", "s", "url"}) == trimmed);
  expect(read_at(block, {"mcp_servers", "s", "headers", "X"}) == v);
  const std::string refreshed =
      set_mcp_server_headers(block, "s", trimmed, trimmed, StringMap{{"X", v}, {"Authorization", v}});
  expect(read_at(refreshed, {"mcp_servers", "s", "headers", "X"}) == v);
  expect(read_at(refreshed, {"mcp_servers", "s", "headers", "Authorization"}) == v);
  expect(set_mcp_server_headers(refreshed, "s", trimmed, trimmed, StringMap{{"X", v}, {"Authorization", v}}) ==
         refreshed);
  return 0;
}
