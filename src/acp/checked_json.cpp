// The scanner's values built as the full parser builds them (numbers stored as it stores them), values
// read only to be validated, and the value of a text the scanner validated.
#include "acp/checked_json.hpp"

#include <charconv>
#include <cmath>

#include "core/json_strict.hpp"

namespace morvet {

namespace json_scan {

namespace {

// A JSON number as the full parser stores it: non-negative integers unsigned, negative ones signed, the
// rest double. Declines what that parser would read another way (integers beyond 64 bits, which it reads
// as double; doubles out of range).
bool number_json(std::string_view tok, Json& out) {
  while (!tok.empty() && (tok.back() == ' ' || tok.back() == '\t' || tok.back() == '\n' || tok.back() == '\r')) {
    tok.remove_suffix(1);
  }
  const char* p = tok.data();
  const char* e = p + tok.size();
  const bool negative = p < e && *p == '-';
  if (negative) ++p;
  if (p == e) return false;
  if (*p == '0') {
    ++p;
  } else if (*p >= '1' && *p <= '9') {
    while (p < e && is_digit(*p)) ++p;
  } else {
    return false;
  }
  bool integral = true;
  if (p < e && *p == '.') {
    integral = false;
    ++p;
    if (p == e || !is_digit(*p)) return false;
    while (p < e && is_digit(*p)) ++p;
  }
  if (p < e && (*p == 'e' || *p == 'E')) {
    integral = false;
    ++p;
    if (p < e && (*p == '+' || *p == '-')) ++p;
    if (p == e || !is_digit(*p)) return false;
    while (p < e && is_digit(*p)) ++p;
  }
  if (p != e) return false;
  const char* b = tok.data();
  if (integral && negative) {
    int64_t v = 0;
    auto r = std::from_chars(b, e, v);
    if (r.ec != std::errc() || r.ptr != e) return false;
    out = v;
  } else if (integral) {
    uint64_t v = 0;
    auto r = std::from_chars(b, e, v);
    if (r.ec != std::errc() || r.ptr != e) return false;
    out = v;
  } else {
    double v = 0;
    auto r = std::from_chars(b, e, v);
    if (r.ec != std::errc() || r.ptr != e || !std::isfinite(v)) return false;
    out = v;
  }
  return true;
}

}  // namespace

bool to_json_value(Scanner& s, Json& out) {
  switch (s.peek()) {
    case Kind::kObject: {
      out = Json::object();
      auto& members = out.get_ref<Json::object_t&>();
      return s.object([&](std::string_view key) {
        auto [it, fresh] = members.emplace(std::string(key), Json());
        return fresh && to_json_value(s, it->second);
      });
    }
    case Kind::kArray: {
      out = Json::array();
      auto& items = out.get_ref<Json::array_t&>();
      return s.array([&] {
        items.emplace_back();
        return to_json_value(s, items.back());
      });
    }
    case Kind::kString: {
      std::string_view text;
      if (!s.string(text)) return false;
      out = std::string(text);
      return true;
    }
    case Kind::kNumber: return number_json(s.number_token(), out);
    case Kind::kLiteral: return s.literal(out);
    case Kind::kBad: return false;
  }
  return false;
}

bool skip_value(Scanner& s) {
  switch (s.peek()) {
    case Kind::kObject: return s.object([&](std::string_view) { return skip_value(s); });
    case Kind::kArray: return s.array([&] { return skip_value(s); });
    case Kind::kString: {
      std::string_view text;
      return s.string(text);
    }
    case Kind::kNumber:
    case Kind::kLiteral: {
      Json scalar;
      return to_json_value(s, scalar);
    }
    case Kind::kBad: return false;
  }
  return false;
}

}  // namespace json_scan

Json json_from_checked_text(std::string_view text) {
  thread_local std::string kept;
  std::string own;
  Json out;
  {
    json_scan::Scanner s(text, json_scan::scratch_for(text.size(), kept, own));
    if (json_scan::to_json_value(s, out) && s.at_end()) return out;
  }
  // A key repeated somewhere in the text: the full parser resolves it as it would have in the whole line.
  Json full = parse_json_or_discarded(text);
  return full.is_discarded() ? Json() : full;
}

}  // namespace morvet
