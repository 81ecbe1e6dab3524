// Secret masking of a bundle's entries that keeps JSON valid.
#include "doctor/bundle_redact.hpp"

#include "core/json_strict.hpp"
#include "core/secret_mask.hpp"
#include "core/secret_shapes.hpp"
#include "core/text_util.hpp"
#include "stores/redact.hpp"

namespace morvet {

namespace {

std::string dump_pretty(const Json& v) { return v.dump(2, ' ', false, Json::error_handler_t::replace); }

}  // namespace

std::string redact_bundle_string(std::string_view text, const std::vector<std::string>& keys) {
  return redact_secrets_keep_spacing(text, keys);
}

void redact_json_strings(Json& value, const std::vector<std::string>& keys) {
  if (value.is_string()) {
    value = redact_bundle_string(value.get_ref<const std::string&>(), keys);
  } else if (value.is_array()) {
    for (auto& el : value) redact_json_strings(el, keys);
  } else if (value.is_object()) {
    Json masked = Json::object();
    for (auto& [k, v] : value.items()) {
      // A member whose name says secret keeps nothing of its text, whatever its shape.
      if (v.is_string() && !v.get_ref<const std::string&>().empty() && name_says_secret(k)) {
        v = kRedactedMarker;
      } else {
        redact_json_strings(v, keys);
      }
      masked[redact_bundle_string(k, keys)] = std::move(v);
    }
    value = std::move(masked);
  }
}

std::string redact_bundle_json(Json value, const std::vector<std::string>& keys) {
  redact_json_strings(value, keys);
  return dump_pretty(value);
}

std::string redact_bundle_json_text(std::string_view text, const std::vector<std::string>& keys, bool lines) {
  if (!lines) {
    auto doc = parse_json(text);
    if (!doc) return redact_secrets_with(text, keys);
    return redact_bundle_json(std::move(*doc), keys);
  }
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    const bool has_nl = nl != std::string_view::npos;
    if (!has_nl) nl = text.size();
    const std::string_view line = text.substr(pos, nl - pos);
    auto doc = trim_unicode(line).empty() ? Result<Json>(fail("blank")) : parse_json(line);
    if (doc) {
      redact_json_strings(*doc, keys);
      out += doc->dump(-1, ' ', false, Json::error_handler_t::replace);
    } else {
      out += redact_bundle_string(line, keys);
    }
    if (has_nl) out.push_back('\n');
    pos = nl + 1;
  }
  return out;
}

}  // namespace morvet
