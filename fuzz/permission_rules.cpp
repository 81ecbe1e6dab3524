// The permission rules of the agent's configuration, a project's permissions file and the tool ledger's
// lines: any text is read or refused, and a rule array written back reads as the same rules.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "permissions/project_permissions.hpp"
#include "permissions/rules.hpp"
#include "permissions/tool_ledger.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)morvet::parse_permissions_file(text);
  (void)morvet::parse_tool_ledger_line(text);
  (void)morvet::parse_ledger_ts_ms(text);
  if (auto rules = morvet::parse_rule_array(text)) {
    const std::string line = morvet::format_rule_array("allow", *rules);
    const size_t eq = line.find('=');
    if (eq == std::string::npos) std::abort();
    auto again = morvet::parse_rule_array(std::string_view(line).substr(eq + 1));
    if (!again || *again != *rules) std::abort();
  }
  return 0;
}
