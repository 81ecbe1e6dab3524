// Strict reading of stored JSON records (no key twice, no byte-order mark, exact types), and the depth
// limit every JSON text from outside is parsed under.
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
#include "core/time_format.hpp"

namespace morvet {

namespace fs = std::filesystem;

// What the field readers throw; callers at a boundary turn it into an error text.
struct JsonReadError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The deepest nesting of arrays and objects accepted from outside. Copying, dumping and comparing a
// value recurse once per level, so a deeper text would overflow the stack long after it parsed.
inline constexpr size_t kMaxJsonDepth = 256;

// Fails, naming the byte, when arrays and objects in `text` nest deeper than `limit`. Strings are
// skipped; anything else about the text is left to the parser.
Status check_json_depth(std::string_view text, size_t limit = kMaxJsonDepth);

// Text from a peer, a file or a request parsed under the depth limit; the error text names the fault.
Result<Json> parse_json(std::string_view text);

// The same for the callers that test for a discarded value, as Json::parse(text, nullptr, false) gives.
template <class J = Json>
J parse_json_or_discarded(std::string_view text) {
  if (!check_json_depth(text)) return J(J::value_t::discarded);
  return J::parse(text, nullptr, false);
}

// The whole text as one JSON value: nothing but white space after it, no byte-order mark, no object
// with the same key twice, and no deeper nesting than the limit. The error names the fault.
Result<Json> parse_json_strict(std::string_view text);

// The same for a text that must be one array, its items handed to `take` one at a time as each is read
// (none is kept here): a long list is never held whole as values. A fault found after some items were
// handed over fails as parse_json_strict does; the caller drops what it took.
Status parse_json_strict_items(std::string_view text, const std::function<void(Json&&)>& take);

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
