// Environment switches: a variable's text when it is valid UTF-8, and the boolean switch reader.
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace morvet {

// The variable's value; nullopt when absent or not valid UTF-8.
std::optional<std::string_view> env_text(const char* name);
// The same, copied.
std::optional<std::string> env_string(const char* name);

// Absent, not UTF-8 or empty after trimming is false; otherwise true for "1", "on", "yes", "true" in any case.
bool env_flag_enabled(const char* name);
bool flag_text_enabled(std::optional<std::string_view> value);

}  // namespace morvet
