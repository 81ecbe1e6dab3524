// Strict reading of stored JSON records: no key twice, no byte-order mark, exact types, and list stores read that way.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "core/store.hpp"
#include "core/time_format.hpp"

namespace morvet {

namespace fs = std::filesystem;

// What the field readers throw; callers at a boundary turn it into an error text.
struct JsonReadError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The whole text as one JSON value: nothing but white space after it, no byte-order mark, and no
// object with the same key twice. The error names the fault.
Result<Json> parse_json_strict(std::string_view text);

// Readers of one value; `v` is null when the key is missing. `name` goes into the error text.
// Optional readers take a missing key or JSON null as absent; the others refuse null.
std::string read_string(const Json* v, std::string_view name);
std::optional<std::string> read_opt_string(const Json* v, std::string_view name);
bool read_bool(const Json* v, std::string_view name);
bool read_bool_or(const Json* v, std::string_view name, bool fallback);
std::optional<bool> read_opt_bool(const Json* v, std::string_view name);
// A JSON integer from 0 to 4294967295 (no fraction, no exponent).
uint32_t read_u32(const Json* v, std::string_view name);
uint32_t read_u32_or(const Json* v, std::string_view name, uint32_t fallback);
std::optional<uint32_t> read_opt_u32(const Json* v, std::string_view name);
std::vector<std::string> read_string_list_or(const Json* v, std::string_view name);
// A JSON string holding an RFC 3339 date-time, converted to UTC.
UtcTime read_time(const Json* v, std::string_view name);

// The member `key` of an object, or null when it is missing. Throws when `obj` is not an object.
const Json* field(const Json& obj, std::string_view key);

}  // namespace morvet
