// Setting one string member of a JSON object's text, every byte outside what is set kept as it was.
#include "core/json_text_edit.hpp"

#include <fmt/format.h>

#include "core/json_strict.hpp"
#include "core/json_write.hpp"

namespace morvet {

namespace {

// The walks below run over text the strict reader accepted: every token is whole and every bracket
// closed, so they look no further than its end.
bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

size_t skip_json_space(std::string_view t, size_t i) {
  while (i < t.size() && is_json_space(t[i])) ++i;
  return i;
}

// Just past the string token that opens at `i`.
size_t json_string_end(std::string_view t, size_t i) {
  for (++i; i < t.size() && t[i] != '"'; ++i) {
    if (t[i] == '\\') ++i;
  }
  return std::min(i + 1, t.size());
}

// Just past the value that starts at `i`; brackets counted, strings passed over, once each.
size_t json_value_end(std::string_view t, size_t i) {
  if (i >= t.size()) return t.size();
  if (t[i] == '"') return json_string_end(t, i);
  if (t[i] != '{' && t[i] != '[') {
    while (i < t.size() && !is_json_space(t[i]) && t[i] != ',' && t[i] != '}' && t[i] != ']') ++i;
    return i;
  }
  size_t depth = 0;
  while (i < t.size()) {
    const char c = t[i];
    if (c == '"') {
      i = json_string_end(t, i);
      continue;
    }
    ++i;
    if (c == '{' || c == '[') ++depth;
    else if ((c == '}' || c == ']') && --depth == 0) return i;
  }
  return i;
}

struct JsonMemberSpan {
  std::string key;
  size_t key_begin = 0;
  size_t value_begin = 0;
  size_t value_end = 0;
};

struct JsonObjectSpan {
  std::vector<JsonMemberSpan> members;
  size_t close = 0;  // the closing brace
};

// The members of the object whose opening brace is at `open`.
JsonObjectSpan json_object_members(std::string_view t, size_t open) {
  JsonObjectSpan out;
  size_t i = skip_json_space(t, open + 1);
  while (i < t.size() && t[i] == '"') {
    JsonMemberSpan m;
    m.key_begin = i;
    const size_t key_end = json_string_end(t, i);
    const Json key = Json::parse(t.substr(i, key_end - i), nullptr, false);
    m.key = key.is_string() ? key.get<std::string>() : std::string();
    i = skip_json_space(t, key_end);
    m.value_begin = skip_json_space(t, i + 1);  // past the colon
    m.value_end = json_value_end(t, m.value_begin);
    out.members.push_back(std::move(m));
    i = skip_json_space(t, out.members.back().value_end);
    if (i < t.size() && t[i] == ',') i = skip_json_space(t, i + 1);
  }
  out.close = i;
  return out;
}

}  // namespace

Result<std::string> set_json_text_string(std::string_view text, const std::vector<std::string>& path,
                                         std::string_view value) {
  auto parsed = parse_json_strict(text);
  if (!parsed) return fail(fmt::format("not JSON: {}", parsed.error()));
  if (!parsed->is_object()) return fail(fmt::format("not a JSON object but {}", parsed->type_name()));
  std::string rendered;
  append_json_text(rendered, value);
  size_t open = skip_json_space(text, 0);
  const Json* at = &*parsed;
  for (size_t step = 0; step < path.size(); ++step) {
    const JsonObjectSpan obj = json_object_members(text, open);
    const JsonMemberSpan* found = nullptr;
    for (const auto& m : obj.members) {
      if (m.key == path[step]) found = &m;
    }
    if (!found) {
      // The missing steps as one member: "a": {"b": "value"}.
      std::string member;
      for (size_t k = step; k < path.size(); ++k) {
        if (k > step) member += ": {";
        append_json_text(member, path[k]);
      }
      member += ": " + rendered + std::string(path.size() - step - 1, '}');
      std::string out(text);
      if (obj.members.empty()) {
        out.insert(open + 1, member);
      } else {
        // Laid out as the first member is: what stands between the brace and its key.
        const std::string_view lead = text.substr(open + 1, obj.members.front().key_begin - open - 1);
        out.insert(obj.members.back().value_end, fmt::format(",{}{}", lead.empty() ? " " : lead, member));
      }
      return out;
    }
    at = &*at->find(path[step]);
    if (step + 1 == path.size()) {
      if (at->is_string() && at->get<std::string>() == value) return std::string(text);
      std::string out(text);
      out.replace(found->value_begin, found->value_end - found->value_begin, rendered);
      return out;
    }
    if (!at->is_object()) return fail(fmt::format("`{}` is not an object but {}", path[step], at->type_name()));
    open = found->value_begin;
  }
  return std::string(text);
}

}  // namespace morvet
