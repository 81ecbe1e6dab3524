// Strict JSON reading for the stores (duplicate keys and loose types are faults, not silently accepted)
// and the depth guard every parse of outside JSON goes through.
#include "core/json_strict.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <limits>
#include <set>

#include "core/json_write.hpp"
#include "core/paths.hpp"
#include "core/text_util.hpp"

namespace morvet {

namespace {

[[noreturn]] void type_fault(const Json& v, std::string_view name, std::string_view expected) {
  throw JsonReadError(fmt::format("invalid type for `{}`: {}, expected {}", name, v.type_name(), expected));
}

[[noreturn]] void missing(std::string_view name) { throw JsonReadError(fmt::format("missing field `{}`", name)); }

// The first quote or backslash at or after `p`, or `end`: words that need no escape are passed over whole,
// since the strings of outside JSON (a streamed answer, a file) hold nearly all of its bytes.
const char* next_quote_or_escape(const char* p, const char* end) {
  while (p < end) {
    if (end - p >= 8) {
      uint64_t w;
      std::memcpy(&w, p, 8);
      if (!word_needs_escape(w)) {
        p += 8;
        continue;
      }
    }
    if (*p == '"' || *p == '\\') return p;
    ++p;
  }
  return p;
}

}  // namespace

Status check_json_depth(std::string_view text, size_t limit) {
  size_t depth = 0;
  const char* p = text.data();
  const char* end = p + text.size();
  while (p < end) {
    const char c = *p;
    if (c == '"') {
      // Skip the string; an unterminated one is the parser's to report.
      ++p;
      for (;;) {
        p = next_quote_or_escape(p, end);
        if (p >= end || *p == '"') break;
        p += 2;  // a backslash and the byte it escapes
      }
      ++p;
      continue;
    }
    if (c == '[' || c == '{') {
      if (++depth > limit) {
        return fail(fmt::format("nesting deeper than {} levels at byte {}", limit, p - text.data() + 1));
      }
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
    ++p;
  }
  return {};
}

Result<Json> parse_json(std::string_view text) {
  if (auto st = check_json_depth(text); !st) return fail(st.error());
  try {
    return Json::parse(text);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

namespace {

// The value types the parser hands its event handlers.
struct StrictSaxTypes {
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;
};

// Builds the document as the plain parser does and refuses a key that its object already has. (The
// parser's own callback form looks through the whole enclosing array at every object's end, which made
// a store of many rows cost the square of its length.)
class StrictDomBuilder : public StrictSaxTypes {
 public:
  explicit StrictDomBuilder(Json& result) : dom_(result, true) {}

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(number_float_t v, const string_t& text) { return dom_.number_float(v, text); }
  bool string(string_t& v) { return dom_.string(v); }
  bool binary(binary_t& v) { return dom_.binary(v); }
  bool start_object(std::size_t n) {
    open_objects_.emplace_back();
    return dom_.start_object(n);
  }
  bool key(string_t& k) {
    if (!open_objects_.empty() && !open_objects_.back().insert(k).second) {
      throw JsonReadError(fmt::format("duplicate field `{}`", k));
    }
    return dom_.key(k);
  }
  bool end_object() {
    if (!open_objects_.empty()) open_objects_.pop_back();
    return dom_.end_object();
  }
  bool start_array(std::size_t n) { return dom_.start_array(n); }
  bool end_array() { return dom_.end_array(); }
  template <class Exception>
  bool parse_error(std::size_t position, const std::string& token, const Exception& ex) {
    return dom_.parse_error(position, token, ex);
  }

 private:
  nlohmann::detail::json_sax_dom_parser<Json> dom_;
  std::vector<std::set<std::string>> open_objects_;
};

// Hands each item of a top-level array to `take` once it is whole, built as StrictDomBuilder builds a
// document, so the text's items are never all held as values at once.
class StrictItemsBuilder : public StrictSaxTypes {
 public:
  explicit StrictItemsBuilder(const std::function<void(Json&&)>& take) : take_(take) {}

  bool null() {
    return scalar([&] { return item().null(); });
  }
  bool boolean(bool v) {
    return scalar([&] { return item().boolean(v); });
  }
  bool number_integer(number_integer_t v) {
    return scalar([&] { return item().number_integer(v); });
  }
  bool number_unsigned(number_unsigned_t v) {
    return scalar([&] { return item().number_unsigned(v); });
  }
  bool number_float(number_float_t v, const string_t& text) {
    return scalar([&] { return item().number_float(v, text); });
  }
  bool string(string_t& v) {
    return scalar([&] { return item().string(v); });
  }
  bool binary(binary_t& v) {
    return scalar([&] { return item().binary(v); });
  }
  bool start_object(std::size_t n) {
    if (depth_ == 0) not_an_array("an object");
    ++depth_;
    open_objects_.emplace_back();
    return item().start_object(n);
  }
  bool key(string_t& k) {
    if (!open_objects_.empty() && !open_objects_.back().insert(k).second) {
      throw JsonReadError(fmt::format("duplicate field `{}`", k));
    }
    return item().key(k);
  }
  bool end_object() {
    if (!open_objects_.empty()) open_objects_.pop_back();
    const bool ok = item().end_object();
    return closed() && ok;
  }
  bool start_array(std::size_t n) {
    if (depth_++ == 0) return true;  // the list itself
    return item().start_array(n);
  }
  bool end_array() {
    if (depth_ == 1) {
      depth_ = 0;
      return true;
    }
    const bool ok = item().end_array();
    return closed() && ok;
  }
  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& ex) {
    throw ex;
  }

 private:
  nlohmann::detail::json_sax_dom_parser<Json>& item() {
    if (!dom_) {
      value_ = Json();
      dom_.emplace(value_, true);
    }
    return *dom_;
  }
  [[noreturn]] static void not_an_array(std::string_view what) {
    throw JsonReadError(fmt::format("invalid type: {}, expected a sequence", what));
  }
  template <class Event>
  bool scalar(Event event) {
    if (depth_ == 0) not_an_array("a value");
    const bool ok = event();
    return depth_ == 1 ? hand_over() && ok : ok;
  }
  // After the end of an object or an array: the item is whole when the list is all that stays open.
  bool closed() {
    --depth_;
    return depth_ == 1 ? hand_over() : true;
  }
  bool hand_over() {
    dom_.reset();
    take_(std::move(value_));
    value_ = Json();
    return true;
  }

  const std::function<void(Json&&)>& take_;
  size_t depth_ = 0;
  Json value_;
  std::optional<nlohmann::detail::json_sax_dom_parser<Json>> dom_;
  std::vector<std::set<std::string>> open_objects_;
};

}  // namespace

Result<Json> parse_json_strict(std::string_view text) {
  if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") return fail("expected value at line 1 column 1");
  if (auto depth = check_json_depth(text); !depth) return fail(depth.error());
  try {
    Json value;
    StrictDomBuilder builder(value);
    Json::sax_parse(text.begin(), text.end(), &builder);
    return value;
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

Status parse_json_strict_items(std::string_view text, const std::function<void(Json&&)>& take) {
  if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") return fail("expected value at line 1 column 1");
  if (auto depth = check_json_depth(text); !depth) return fail(depth.error());
  try {
    StrictItemsBuilder builder(take);
    Json::sax_parse(text.begin(), text.end(), &builder);
    return {};
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

const Json* field(const Json& obj, std::string_view key) {
  if (!obj.is_object()) type_fault(obj, "record", "an object");
  auto it = obj.find(std::string(key));
  return it == obj.end() ? nullptr : &*it;
}

std::string read_string(const Json* v, std::string_view name) {
  if (!v) missing(name);
  if (!v->is_string()) type_fault(*v, name, "a string");
  return v->get<std::string>();
}

std::optional<std::string> read_opt_string(const Json* v, std::string_view name) {
  if (!v || v->is_null()) return std::nullopt;
  return read_string(v, name);
}

bool read_bool(const Json* v, std::string_view name) {
  if (!v) missing(name);
  if (!v->is_boolean()) type_fault(*v, name, "a boolean");
  return v->get<bool>();
}

bool read_bool_or(const Json* v, std::string_view name, bool fallback) { return v ? read_bool(v, name) : fallback; }

std::optional<bool> read_opt_bool(const Json* v, std::string_view name) {
  if (!v || v->is_null()) return std::nullopt;
  return read_bool(v, name);
}

uint32_t read_u32(const Json* v, std::string_view name) {
  if (!v) missing(name);
  // A negative integer parses as signed, a fraction or an exponent as a float: all refused.
  if (v->is_number_unsigned()) {
    const auto n = v->get<uint64_t>();
    if (n <= std::numeric_limits<uint32_t>::max()) return static_cast<uint32_t>(n);
    throw JsonReadError(fmt::format("invalid value for `{}`: {} is out of range for u32", name, n));
  }
  if (v->is_number_integer()) {
    // A value built in code rather than parsed holds a non-negative integer as signed.
    const auto n = v->get<int64_t>();
    if (n >= 0 && n <= static_cast<int64_t>(std::numeric_limits<uint32_t>::max())) return static_cast<uint32_t>(n);
    throw JsonReadError(fmt::format("invalid value for `{}`: {}, expected u32", name, n));
  }
  type_fault(*v, name, "u32");
}

uint32_t read_u32_or(const Json* v, std::string_view name, uint32_t fallback) {
  return v ? read_u32(v, name) : fallback;
}

std::optional<uint32_t> read_opt_u32(const Json* v, std::string_view name) {
  if (!v || v->is_null()) return std::nullopt;
  return read_u32(v, name);
}

std::vector<std::string> read_string_list_or(const Json* v, std::string_view name) {
  std::vector<std::string> out;
  if (!v) return out;
  if (!v->is_array()) type_fault(*v, name, "a sequence");
  out.reserve(v->size());
  for (const auto& item : *v) out.push_back(read_string(&item, name));
  return out;
}

UtcTime read_time(const Json* v, std::string_view name) {
  const std::string text = read_string(v, name);
  auto parsed = parse_rfc3339(text);
  // A stored time past the instant's range (another tool's "never", 9999-12-31) reads as the nearest
  // instant held, so that one such field does not cost its whole store.
  if (!parsed && parsed.error() == kInstantOutOfRange) return text < "1970" ? UtcTime::min() : UtcTime::max();
  if (!parsed) throw JsonReadError(fmt::format("invalid value for `{}`: {}", name, parsed.error()));
  return *parsed;
}

}  // namespace morvet
