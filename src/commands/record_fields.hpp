// Reading the fields of a record argument, refused as the dispatcher refuses a bad argument.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "commands/dispatcher.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "core/time_format.hpp"

namespace morvet {

// A record's fields as the dispatcher would check them; an error names the command and the record's key.
class RecordFieldReader {
 public:
  // The command and key are copied, but the record is held by reference, so the JSON value must
  // outlive the reader.
  RecordFieldReader(std::string_view command, std::string_view key, const Json& record)
      : command_(command), key_(key), record_(record) {}

  // A null counts as absent and gets the same "missing field" refusal. `find` yields `end()` on a
  // value that is not an object, so such a record is also reported as missing its field.
  Result<std::string> text(const char* name) const {
    auto it = record_.find(name);
    if (it == record_.end() || it->is_null()) return bad(fmt::format("missing field `{}`", name));
    if (!it->is_string()) return bad(fmt::format("invalid type for `{}`: expected a string", name));
    return it->get<std::string>();
  }
  // Three outcomes: absent or null succeeds with an empty optional, a string succeeds with its
  // text (an empty string stays a value), and other types are refused.
  Result<std::optional<std::string>> opt_text(const char* name) const {
    auto it = record_.find(name);
    if (it == record_.end() || it->is_null()) return std::optional<std::string>{};
    if (!it->is_string()) return bad(fmt::format("invalid type for `{}`: expected a string", name));
    return std::optional<std::string>(it->get<std::string>());
  }
  Result<std::optional<bool>> opt_bool(const char* name) const {
    auto it = record_.find(name);
    if (it == record_.end() || it->is_null()) return std::optional<bool>{};
    if (!it->is_boolean()) return bad(fmt::format("invalid type for `{}`: expected a boolean", name));
    return std::optional<bool>(it->get<bool>());
  }
  // An empty array yields an engaged, empty list, which differs from the unset result for an
  // absent or null field. One bad element refuses the whole list.
  Result<std::optional<std::vector<uint8_t>>> opt_days(const char* name) const {
    auto it = record_.find(name);
    if (it == record_.end() || it->is_null()) return std::optional<std::vector<uint8_t>>{};
    if (!it->is_array()) return bad(fmt::format("invalid type for `{}`: expected a sequence", name));
    std::vector<uint8_t> days;
    for (const auto& d : *it) {
      // The integer test comes first because `get` throws on a non-number. The range is checked at
      // 64 bits, before narrowing: 255 passes, while 256 would wrap to 0 in a uint8_t and is
      // refused, as are -1 and 6.0.
      if (!d.is_number_integer() || d.is_number_float() || d.get<int64_t>() < 0 || d.get<int64_t>() > 255)
        return bad(fmt::format("invalid value in `{}`: {}, expected u8", name, d.dump()));
      days.push_back(static_cast<uint8_t>(d.get<int64_t>()));
    }
    return std::optional<std::vector<uint8_t>>(std::move(days));
  }
  Result<std::optional<UtcTime>> opt_time(const char* name) const {
    auto t = opt_text(name);
    // The error from `opt_text` already names command and key, so it is passed on as it is; a
    // parse failure below still needs that wrapping.
    if (!t) return fail(t.error());
    if (!*t) return std::optional<UtcTime>{};
    auto parsed = parse_rfc3339(**t);
    if (!parsed) return bad(fmt::format("invalid value for `{}`: {}", name, parsed.error()));
    return std::optional<UtcTime>(*parsed);
  }
  // The refusal of this record with `why`.
  std::unexpected<std::string> bad(std::string_view why) const {
    return fail(invalid_args_text(command_, key_, why));
  }

 private:
  std::string command_, key_;
  const Json& record_;
};

}  // namespace morvet
