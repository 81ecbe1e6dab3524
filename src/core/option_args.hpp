// Free text (a prompt, rules, a name) handed to another program as an option's value.
#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace morvet {

// "flag", value as two arguments; as one "flag=value" argument when the value starts with "-", so
// that a program never reads the text as an option of its own.
inline std::vector<std::string> option_text_args(std::string_view flag, std::string_view value) {
  if (value.starts_with('-')) return {std::string(flag) + "=" + std::string(value)};
  return {std::string(flag), std::string(value)};
}

}  // namespace morvet
