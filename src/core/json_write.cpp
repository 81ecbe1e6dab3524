// Writing JSON text fast: the word-at-a-time escaper, the compact form of a value and its sorted-keys form.
#include "core/json_write.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/text_util.hpp"

namespace morvet {

namespace {

// "[a,b,...]" with each element written by `each`.
template <class Each>
void append_array(std::string& out, const Json& v, Each each) {
  // The comma goes before every element but the first, so an empty array comes out as "[]" and no
  // trailing comma has to be taken back. The compact and the sorted form share this and each pass
  // their own recursion as `each`.
  out.push_back('[');
  bool first = true;
  for (const auto& e : v) {
    if (!first) out.push_back(',');
    first = false;
    each(e);
  }
  out.push_back(']');
}

// Recurses through elements and members and stops at the first bad string. Keys are tested as well
// as values, because the serialiser refuses a bad key just the same; the remaining types hold no
// text, so they pass.
bool strings_valid(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string: return valid_utf8_text(v.get_ref<const std::string&>());
    case Json::value_t::array:
      for (const auto& e : v) {
        if (!strings_valid(e)) return false;
      }
      return true;
    case Json::value_t::object:
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!valid_utf8_text(it.key()) || !strings_valid(it.value())) return false;
      }
      return true;
    default: return true;
  }
}

// Call it only after strings_valid has accepted the whole value: append_json_text copies bytes
// from 0x80 up without looking at them, so a bad string would end up in the output instead of
// being refused.
void append_valid_compact(std::string& out, const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: out += "null"; return;
    case Json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; return;
    case Json::value_t::string: append_json_text(out, v.get_ref<const std::string&>()); return;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: {
      // The longest results, 18446744073709551615 and -9223372036854775808, take 20 characters
      // each, so to_chars can't run out of room and its error code needs no test.
      char buf[24];
      // Each kind is read in its own type: an unsigned value above the int64_t maximum would come
      // out negative if read as signed.
      const auto r = v.type() == Json::value_t::number_integer
                         ? std::to_chars(buf, buf + sizeof buf, v.get<int64_t>())
                         : std::to_chars(buf, buf + sizeof buf, v.get<uint64_t>());
      out.append(buf, r.ptr);
      return;
    }
    case Json::value_t::array:
      append_array(out, v, [&](const Json& e) { append_valid_compact(out, e); });
      return;
    case Json::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out.push_back(',');
        first = false;
        append_json_text(out, it.key());
        out.push_back(':');
        append_valid_compact(out, it.value());
      }
      out.push_back('}');
      return;
    }
    default:
      // Floating-point numbers (their shortest round-trip form), binary and discarded values: the
      // serialiser's own text.
      out += v.dump();
      return;
  }
}

}  // namespace

bool valid_utf8_text(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    if (s.size() - i >= 32) {
      // Four words tested together: the long texts of a journal are mostly ASCII.
      uint64_t w[4];
      std::memcpy(w, s.data() + i, 32);
      // The top bit is clear in every ASCII byte, so one set bit in the combined words means some
      // byte of the 32 isn't ASCII. The narrower steps below then close in on it.
      if (!((w[0] | w[1] | w[2] | w[3]) & 0x8080808080808080ULL)) {
        i += 32;
        continue;
      }
    }
    if (s.size() - i >= 8) {
      uint64_t w;
      std::memcpy(&w, s.data() + i, 8);
      if (!(w & 0x8080808080808080ULL)) {
        i += 8;
        continue;
      }
    }
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    // One character is judged at a time. `substr` stops at the end of the text, so a sequence cut
    // short there is tested as the shorter piece it is.
    const size_t len = utf8_char_len(s, i);
    if (!is_valid_utf8(s.substr(i, len))) return false;
    i += len;
  }
  return true;
}

void append_json_body(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  const char* const end = s.data() + s.size();
  const char* run = s.data();
  // `run` is the first byte not yet copied and `p` the next one that needs an escape. For ab, a
  // line feed, then cd: "ab" is copied, the escape written, `run` moves to "c", and the append
  // after the loop copies "cd".
  for (const char* p = plain_json_run_end(run, end); p < end; p = plain_json_run_end(run, end)) {
    out.append(run, static_cast<size_t>(p - run));
    const unsigned char c = static_cast<unsigned char>(*p);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 15]);
    }
    run = p + 1;
  }
  out.append(run, static_cast<size_t>(end - run));
}

void append_json_text(std::string& out, std::string_view s) {
  out.push_back('"');
  append_json_body(out, s);
  out.push_back('"');
}

bool append_json_compact(std::string& out, const Json& value) {
  // Checked first, so a refused value leaves nothing half written.
  if (!strings_valid(value)) return false;
  append_valid_compact(out, value);
  return true;
}

void append_json(std::string& out, const Json& value) {
  // A refusal has left `out` untouched, so when dump() throws, the caller's text is still what it
  // was before the call.
  if (!append_json_compact(out, value)) out += value.dump();
}

void append_json_sorted(std::string& out, const Json& v) {
  switch (v.type()) {
    case Json::value_t::object: {
      const auto& obj = v.get_ref<const Json::object_t&>();
      // Pointers are sorted, not members, so no subtree is copied and `v` keeps its own order.
      // std::string compares bytes as unsigned, which puts "Z" before "a" and non-ASCII keys after
      // both.
      std::vector<const std::pair<const std::string, Json>*> items;
      items.reserve(obj.size());
      for (const auto& kv : obj) items.push_back(&kv);
      std::sort(items.begin(), items.end(), [](auto* a, auto* b) { return a->first < b->first; });
      out.push_back('{');
      bool first = true;
      for (const auto* kv : items) {
        if (!first) out.push_back(',');
        first = false;
        // The key goes through the serialiser because append_json_text would pass invalid bytes on
        // unchanged. Sorting has already happened on the original bytes, not on the replaced text.
        out += Json(kv->first).dump(-1, ' ', false, Json::error_handler_t::replace);
        out.push_back(':');
        append_json_sorted(out, kv->second);
      }
      out.push_back('}');
      return;
    }
    case Json::value_t::array:
      append_array(out, v, [&](const Json& e) { append_json_sorted(out, e); });
      return;
    default:
      out += v.dump(-1, ' ', false, Json::error_handler_t::replace);
  }
}

}  // namespace morvet
